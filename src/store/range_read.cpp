/*
 * Reads windows of sorted-set indexes in steps that let many windows share their round trips.
 * Start checks a window and queues its prune and range on the caller's pipeline; once that has
 * run, TakeMembers picks up the replies and registers the member keys with a shared MemberValues.
 * After its one Fetch, Finish takes the window's slice of the values and walks it into a list,
 * decoding only what the cache does not hold. The steps must run in this order, with TakeMembers
 * done for the whole batch before Fetch.
 */
#include "store/range_read.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/redis/client.h"
#include "records/period.h"
#include "records/record_data.h"
#include "records/store_key.h"
#include "store/decoded_cache.h"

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
    // A subtraction overflows only when the signs differ, so a positive b means the true result
    // lies below the minimum.
    return b > 0 ? std::numeric_limits<std::int64_t>::min()
                 : std::numeric_limits<std::int64_t>::max();
  }
  return r;
}

std::int64_t SatMul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    // Neither factor is zero when a product overflows, so differing signs alone tell that the true
    // result is negative.
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  }
  return r;
}

// The period a set name carries, or the refusal naming the set.
std::pair<std::string, Error> PeriodOfSet(std::optional<std::string> period,
                                          const std::string& set_name) {
  if (!period) return {"", Error::Refused("no candle period in set name: " + set_name)};
  return {std::move(*period), Error()};
}

// A refusal with the message of `err`, which the period conversion gave.
Error Refusal(const Error& err) { return Error::Refused(err.message()); }

// The highest score the prune removes: with an expiration of 2 minutes, the current time less
// 120,000 ms. Saturation keeps a huge expiration from wrapping into a cutoff in the future.
std::int64_t PruneCutoff(std::chrono::minutes expiration) {
  const std::int64_t now_ms = ptime::Now().UnixMillis();
  return SatSub(now_ms, SatMul(expiration.count(), kMinuteMs));
}

}  // namespace

// Appends the keys to the common list and returns where they sit. If one read asks for 3 keys and
// the next for 2, their shares are (0, 3) and (3, 2). Duplicate keys are kept, since values are
// matched by position.
MemberValues::Share MemberValues::Ask(const std::vector<std::string>& keys) {
  Share share;
  share.first_ = keys_.size();
  share.count_ = keys.size();
  keys_.insert(keys_.end(), keys.begin(), keys.end());
  return share;
}

boost::asio::awaitable<void> MemberValues::Fetch(platform::redis::Client& client) {
  if (keys_.empty()) co_return;
  // Counted before the keys are moved into the call, as keys_ cannot be relied on for its size
  // afterwards.
  const std::size_t asked = keys_.size();
  std::tie(values_, err_) = co_await client.MGet(std::move(keys_));
  // Take cuts slices by position, so a reply of another length would give reads the wrong values
  // or reach past the end. It becomes an error for each share that has keys.
  if (err_.ok() && values_.size() != asked) {
    err_ = Error::Store("redis: MGET gave " + std::to_string(values_.size()) + " values for " +
                        std::to_string(asked) + " keys");
  }
}

std::pair<std::span<std::optional<std::string>>, Error> MemberValues::Take(const Share& share) {
  // Tested before the error, so a window without members stays an empty success even when the MGET
  // for the other windows failed.
  if (share.count_ == 0) return {{}, Error()};
  if (!err_.ok()) return {{}, err_};
  // A view into values_, not a copy: this object must outlive its use, and Fetch must have
  // completed before.
  return {std::span(values_).subspan(share.first_, share.count_), Error()};
}

std::pair<std::optional<RangeRead>, Error> RangeRead::Start(Window window,
                                                            platform::redis::Pipeline& pipeline) {
  const bool candles = window.kind == Window::Kind::kCandles;
  auto [period, name_err] =
      PeriodOfSet(candles ? store_key::PeriodOfCandleSet(window.set_name)
                          : store_key::PeriodOfMovingAverageSet(window.set_name),
                  window.set_name);
  if (!name_err.ok()) return {std::nullopt, name_err};
  auto [minutes, period_err] = PeriodToMinutes(period);
  if (!period_err.ok()) return {std::nullopt, Refusal(period_err)};
  if (candles) {
    // A time in microseconds or nanoseconds passed by mistake lands far beyond.
    if (window.from.UnixMillis() > SatMul(2, ptime::Now().UnixMillis())) {
      log::Warn("时间错了需要debug");
      return {std::nullopt, Error::Refused("时间错了需要debug")};
    }
  }
  auto [expiration, exp_err] = GetExpiration(period);  // converts: checked above
  if (!exp_err.ok()) return {std::nullopt, Refusal(exp_err)};
  // The constructor queues both commands, so every check has to come before it. It also sets the
  // lower bound: a count of 100 with a period of 15 minutes puts sts_ 100 * 15 * 60,000 =
  // 90,000,000 ms before froms_.
  RangeRead read(std::move(window), pipeline, minutes, expiration);
  if (!candles) {
    log::Debug("ZRevRangeByScore ", read.window_.set_name, std::to_string(read.froms_),
               std::to_string(read.sts_));
  }
  return {std::move(read), Error()};
}

// Prune and range go out together in one round trip: the store runs them in
// the order sent, so the range never sees what the prune removes.
RangeRead::RangeRead(Window window, platform::redis::Pipeline& pipeline, std::int64_t minutes,
                     std::chrono::minutes expiration)
    : window_(std::move(window)),
      froms_(window_.from.UnixMillis()),
      sts_(SatSub(froms_, SatMul(SatMul(window_.count, minutes), kMinuteMs))),
      oti_(PruneCutoff(expiration)),
      pruned_(pipeline.Add<std::int64_t>("ZREMRANGEBYSCORE", window_.set_name, 0, oti_)),
      range_(window_.count != 0
                 ? pipeline.Add<std::vector<std::string>>("ZREVRANGEBYSCORE", window_.set_name,
                                                          froms_, sts_, "LIMIT", 0, window_.count)
                 : pipeline.Add<std::vector<std::string>>("ZREVRANGEBYSCORE", window_.set_name,
                                                          froms_, sts_)) {}

void RangeRead::TakeMembers(platform::redis::PipelineReplies& replies, MemberValues& values) {
  // A failed prune counts as none: it only leaves stale members.
  const std::int64_t pruned = pruned_.Take(replies).first;
  std::tie(members_, err_) = range_.Take(replies);
  if (window_.kind == Window::Kind::kCandles) {
    // Members age out of the set as its keys expire: routine upkeep.
    if (pruned > 0) {
      log::Debug("移出过期的引用数量：", window_.set_name, window_.count, "ZRemRangeByScore ",
                 window_.set_name, "0", oti_);
    }
    if (log::Enabled(log::Level::Debug)) {
      log::Debug("ZRevRangeByScore ", window_.set_name, ShowRange());
    }
  } else {
    if (pruned > 0) {
      log::Debug("移出过期的引用数量：setName:", window_.set_name, " count:", window_.count);
    }
    if (!err_.ok()) {
      log::Warn("GetRangeMaXSortedSet ZRevRangeByScore err:  setName: ", window_.set_name,
                ", opt:", ShowRange(), ", res:", members_, ", err:", err_);
    }
  }
  // After a failed range values_ stays the default share of no keys, and Finish returns err_
  // before looking at it.
  if (err_.ok()) values_ = values.Ask(members_);
}

WindowRead RangeRead::Finish(MemberValues& values, const CandleRangeTexts& texts,
                             std::string_view func_name, DecodedCache* cache) const {
  WindowRead result;
  // Set before the error checks, so a window whose range or MGET failed still counts as started.
  result.started = true;
  if (!err_.ok()) {
    result.err = err_;
    return result;
  }
  const bool candles = window_.kind == Window::Kind::kCandles;
  // Value i belongs to members_[i], because Ask received members_ unchanged; both walks rely on
  // this pairing for their cache keys.
  auto [mine, values_err] = values.Take(values_);
  if (!values_err.ok()) {
    if (candles) {
      log::Warn(texts.before_set, window_.set_name, texts.before_froms, froms_, texts.before_sts,
                sts_, texts.before_err, values_err);
      log::Warn("zrev lens of ary: lens: ", members_.size(),
                "GetRangeSortedSet ZRevRangeByScore:setName:", window_.set_name, texts.before_max,
                froms_, texts.before_min, sts_);
    } else {
      log::Warn("GetRangeMaXSortedSet mget err: setName:", window_.set_name, ", max:", froms_,
                ", min:", sts_, ", res:", std::vector<std::optional<std::string>>{},
                ", err:", values_err);
    }
    result.err = values_err;
    return result;
  }
  if (candles) {
    result.candles.List = WalkCandles(mine, func_name, cache);
    // The count asked for, which may exceed the length of List when keys have expired or the walk
    // ended early.
    result.candles.Count = window_.count;
  } else {
    result.maxes.List = WalkMaXs(mine, cache);
    result.maxes.Count = window_.count;
  }
  return result;
}

// Lower bound, upper bound, offset and count: a window from 0 to 60000 with count 10 shows as "{0
// 60000 0 10}".
std::string RangeRead::ShowRange() const {
  return "{" + std::to_string(sts_) + " " + std::to_string(froms_) + " 0 " +
         std::to_string(window_.count) + "}";
}

std::vector<std::shared_ptr<Candle>> RangeRead::WalkCandles(
    std::span<std::optional<std::string>> values, std::string_view func_name,
    DecodedCache* cache) const {
  std::vector<std::shared_ptr<Candle>> out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::optional<std::string>& raw = values[i];
    if (!raw) continue;  // the key expired after its member was added
    const std::string& key = members_[i];
    std::shared_ptr<Candle> candle = cache ? cache->FindCandle(key, *raw) : nullptr;
    std::optional<std::int64_t> ts;
    if (candle) {
      ts = StartMs(Elements(candle->Data));  // kept only with one
    } else {
      candle = std::make_shared<Candle>();
      const Error err = platform::json::Decode(*raw, *candle);
      // A decode error alone does not drop the candle: it is still listed if a start time can be
      // read from its Data, but it is not cached.
      if (!err.ok()) log::Warn(func_name, err, *raw);
      // Without a time the candle cannot be placed in the window; skipped as
      // the moving-average read skips such values.
      ts = StartMs(Elements(candle->Data));
      if (!ts) {
        log::Warn("curData is null", *raw);
        continue;
      }
      // Moves the text out of the shared values, so it comes after the last warning that prints
      // it, and a share can be walked only once with a cache.
      if (err.ok() && cache) cache->Keep(key, std::move(*raw), candle);
    }
    // Ends the walk instead of skipping one record: candles collected so far are returned and the
    // remaining members are neither decoded nor cached. A candle starting exactly at `from` is
    // kept.
    if (ptime::FromUnixMillis(*ts, ptime::Local()) > window_.from) break;
    out.push_back(std::move(candle));
  }
  return out;
}

std::vector<std::shared_ptr<MaX>> RangeRead::WalkMaXs(std::span<std::optional<std::string>> values,
                                                      DecodedCache* cache) const {
  std::vector<std::shared_ptr<MaX>> out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::optional<std::string>& raw = values[i];
    if (!raw) continue;
    const std::string& key = members_[i];
    std::shared_ptr<MaX> max = cache ? cache->FindMaX(key, *raw) : nullptr;
    std::optional<std::int64_t> ts;
    if (max) {
      ts = NumericStartMs(Elements(max->Data));  // kept only with one
    } else {
      max = std::make_shared<MaX>();
      // A partly decoded sample still counts.
      const bool clean = platform::json::Decode(*raw, *max).ok();
      const DataSpan data = Elements(max->Data);
      // Tested apart from the conversion below, so that a missing time and one that is not a
      // number give different warnings.
      if (!At(data, record_data::kStart)) {
        log::Warn("curData is null", *raw);
        continue;
      }
      // A sample whose time is not a number cannot be placed; skipped.
      ts = NumericStartMs(data);
      if (!ts) {
        log::Warn("curData[0] is not a number", *raw);
        continue;
      }
      if (clean && cache) cache->Keep(key, std::move(*raw), max);
    }
    // The same cut as in WalkCandles. The sample that triggers it may already be in the cache,
    // which is harmless, as entries are matched by key and text and not by window.
    if (ptime::FromUnixMillis(*ts, ptime::Local()) > window_.from) break;
    out.push_back(std::move(max));
  }
  return out;
}

}  // namespace core
