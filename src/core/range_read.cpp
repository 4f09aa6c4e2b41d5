#include "core/range_read.h"

#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include "core/core.h"
#include "core/period.h"
#include "core/store_key.h"
#include "core/util.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "utils/func_name.h"

namespace core {

namespace log = platform::log;
namespace ptime = platform::time;
using platform::Error;

namespace {

constexpr std::int64_t kMinuteMs = 60'000;

// a - b and a * b, saturated: counts and times come from outside.
std::int64_t SatSub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::min()
                 : std::numeric_limits<std::int64_t>::max();
  }
  return r;
}

std::int64_t SatMul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  }
  return r;
}

// The period a set name carries, or the error naming the set.
std::pair<std::string, Error> PeriodOfSet(std::optional<std::string> period,
                                          const std::string& set_name) {
  if (!period) return {"", Error("no candle period in set name: " + set_name)};
  return {std::move(*period), Error()};
}

// The bounds of a read: [sts, froms] in ms as decimal text, and the pruning
// cutoff oti.
struct Window {
  std::string froms;
  std::string sts;
  std::string oti;
  std::string ShowRange(std::int64_t count) const {
    return "{" + sts + " " + froms + " 0 " + std::to_string(count) + "}";
  }
};

Window MakeWindow(const ptime::ZonedTime& from, std::int64_t count, std::int64_t minutes) {
  const std::int64_t from_ms = from.UnixMillis();
  Window w;
  w.froms = std::to_string(from_ms);
  w.sts = std::to_string(SatSub(from_ms, SatMul(SatMul(count, minutes), kMinuteMs)));
  return w;
}

std::string PruneCutoff(std::chrono::minutes expiration) {
  const std::int64_t now_ms = ptime::Now().UnixMillis();
  return std::to_string(SatSub(now_ms, SatMul(expiration.count(), kMinuteMs)));
}

// Data[0] of a decoded moving average as ms, when it is a number.
std::optional<std::int64_t> NumericTime(const platform::json::Value& v) {
  if (const double* d = v.if_float64()) return TruncateToInt64(*d);
  if (const std::int64_t* i = v.if_int64()) return *i;
  if (const int* i = v.if_int()) return *i;
  return std::nullopt;
}

// The walk over MGET's values, newest first: expired keys (null) are skipped
// and the first sample later than `from` ends it.
std::vector<std::shared_ptr<Candle>> DecodeCandles(
    const std::vector<std::optional<std::string>>& values, const ptime::ZonedTime& from,
    const std::string& func_name) {
  std::vector<std::shared_ptr<Candle>> out;
  for (const std::optional<std::string>& raw : values) {
    if (!raw) continue;  // the key expired after its member was added
    auto candle = std::make_shared<Candle>();
    if (Error err = platform::json::Decode(*raw, *candle); !err.ok()) {
      log::Warn(func_name, err, *raw);
    }
    // Without a time the candle cannot be placed in the window; skipped as the
    // moving-average read skips such values.
    if (!candle->Data || candle->Data->empty()) {
      log::Warn("curData is null", *raw);
      continue;
    }
    const std::int64_t ts = ToInt64(candle->Data->front());
    if (ptime::FromUnixMillis(ts, ptime::Local()) > from) break;
    out.push_back(std::move(candle));
  }
  return out;
}

std::vector<std::shared_ptr<MaX>> DecodeMaXs(const std::vector<std::optional<std::string>>& values,
                                             const ptime::ZonedTime& from) {
  std::vector<std::shared_ptr<MaX>> out;
  for (const std::optional<std::string>& raw : values) {
    if (!raw) continue;
    auto max = std::make_shared<MaX>();
    (void)platform::json::Decode(*raw, *max);  // a partly decoded sample still counts
    if (!max->Data || max->Data->empty()) {
      log::Warn("curData is null", *raw);
      continue;
    }
    // A sample whose time is not a number cannot be placed; skipped.
    const std::optional<std::int64_t> ts = NumericTime(max->Data->front());
    if (!ts) {
      log::Warn("curData[0] is not a number", *raw);
      continue;
    }
    if (ptime::FromUnixMillis(*ts, ptime::Local()) > from) break;
    out.push_back(std::move(max));
  }
  return out;
}

// The members of a read's window after the prune of those past retention.
struct Members {
  std::int64_t pruned = 0;  // 0 also when the prune failed
  std::vector<std::string> names;
  Error err;  // of the range; a failed prune only leaves stale members, which the walk skips
};

// Prune and range go out together in one round trip: the store runs them in
// the order sent, so the range never sees what the prune removes.
boost::asio::awaitable<Members> PruneAndRange(platform::redis::Client& redis,
                                              const std::string& set_name, const Window& w,
                                              std::int64_t count) {
  platform::redis::PendingReply prune = redis.Submit({"ZREMRANGEBYSCORE", set_name, "0", w.oti});
  Members m;
  std::tie(m.names, m.err) = co_await redis.ZRevRangeByScore(set_name, w.froms, w.sts, 0, count);
  auto [reply, prune_err] = co_await prune.Wait();
  if (prune_err.ok() && reply.type == platform::redis::Reply::Type::Integer)
    m.pruned = reply.integer;
  co_return m;
}

// The values of `keys` in order. A window without members has none to fetch,
// and the store refuses MGET without keys, so nothing is sent for it.
boost::asio::awaitable<std::pair<std::vector<std::optional<std::string>>, Error>> Values(
    platform::redis::Client& redis, std::vector<std::string> keys) {
  if (keys.empty()) co_return std::pair(std::vector<std::optional<std::string>>{}, Error());
  co_return co_await redis.MGet(std::move(keys));
}

}  // namespace

boost::asio::awaitable<std::pair<std::shared_ptr<CandleList>, Error>> ReadCandleRange(
    Core& core, std::string set_name, std::int64_t count, ptime::ZonedTime from,
    CandleRangeTexts texts, std::string func_name) {
  auto [period, name_err] = PeriodOfSet(store_key::PeriodOfCandleSet(set_name), set_name);
  if (!name_err.ok()) co_return std::pair(nullptr, name_err);
  auto [minutes, period_err] = PeriodToMinutes(core, period);
  if (!period_err.ok()) co_return std::pair(nullptr, period_err);

  // A time in microseconds or nanoseconds passed by mistake lands far beyond.
  if (from.UnixMillis() > SatMul(2, ptime::Now().UnixMillis())) {
    log::Warn("时间错了需要debug");
    co_return std::pair(nullptr, Error("时间错了需要debug"));
  }
  Window w = MakeWindow(from, count, minutes);
  auto [expiration, exp_err] = GetExpiration(core, period);  // converts: checked above
  w.oti = PruneCutoff(expiration);

  auto& redis = *core.RedisLocalCli;
  Members members = co_await PruneAndRange(redis, set_name, w, count);
  if (members.pruned > 0) {
    log::Warn("移出过期的引用数量：", set_name, count, "ZRemRangeByScore ", set_name, "0", w.oti);
  }
  log::Info("ZRevRangeByScore ", set_name, w.ShowRange(count));

  auto list = std::make_shared<CandleList>();
  if (!members.err.ok()) co_return std::pair(list, members.err);

  const std::size_t found = members.names.size();
  auto [values, mget_err] = co_await Values(redis, std::move(members.names));
  if (!mget_err.ok()) {
    log::Warn(texts.before_set, set_name, texts.before_froms, w.froms, texts.before_sts, w.sts,
              texts.before_err, mget_err);
    log::Warn("zrev lens of ary: lens: ", found,
              "GetRangeSortedSet ZRevRangeByScore:setName:", set_name, texts.before_max, w.froms,
              texts.before_min, w.sts);
    co_return std::pair(list, mget_err);
  }

  list->List = DecodeCandles(values, from, func_name);
  list->Count = count;
  co_return std::pair(list, Error());
}

boost::asio::awaitable<std::pair<std::shared_ptr<CandleList>, Error>> GetRangeCandleSortedSet(
    Core& core, std::string set_name, std::int64_t count, ptime::ZonedTime from) {
  co_return co_await ReadCandleRange(core, std::move(set_name), count, from, kCoreCandleRangeTexts,
                                     utils::GetFuncName());
}

boost::asio::awaitable<std::pair<std::shared_ptr<MaXList>, Error>> GetRangeMaXSortedSet(
    Core& core, std::string set_name, std::int64_t count, ptime::ZonedTime from) {
  auto list = std::make_shared<MaXList>();
  auto [period, name_err] = PeriodOfSet(store_key::PeriodOfMovingAverageSet(set_name), set_name);
  if (!name_err.ok()) co_return std::pair(list, name_err);
  auto [minutes, period_err] = PeriodToMinutes(core, period);
  if (!period_err.ok()) co_return std::pair(list, period_err);

  Window w = MakeWindow(from, count, minutes);
  log::Debug("ZRevRangeByScore ", set_name, w.froms, w.sts);
  auto [expiration, exp_err] = GetExpiration(core, period);
  if (!exp_err.ok()) co_return std::pair(list, exp_err);
  w.oti = PruneCutoff(expiration);

  auto& redis = *core.RedisLocalCli;
  Members members = co_await PruneAndRange(redis, set_name, w, count);
  if (members.pruned > 0) {
    log::Warn("移出过期的引用数量：setName:", set_name, " count:", count);
  }
  if (!members.err.ok()) {
    log::Warn("GetRangeMaXSortedSet ZRevRangeByScore err:  setName: ", set_name,
              ", opt:", w.ShowRange(count), ", res:", members.names, ", err:", members.err);
    co_return std::pair(list, members.err);
  }
  auto [values, mget_err] = co_await Values(redis, std::move(members.names));
  if (!mget_err.ok()) {
    log::Warn("GetRangeMaXSortedSet mget err: setName:", set_name, ", max:", w.froms,
              ", min:", w.sts, ", res:", values, ", err:", mget_err);
    co_return std::pair(list, mget_err);
  }

  list->List = DecodeMaXs(values, from);
  list->Count = count;
  co_return std::pair(list, Error());
}

}  // namespace core
