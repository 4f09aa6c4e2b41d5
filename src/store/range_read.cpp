#include "store/range_read.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "records/period.h"
#include "records/record_data.h"
#include "runtime/core.h"
#include "store/store_key.h"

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

std::string PruneCutoff(std::chrono::minutes expiration) {
  const std::int64_t now_ms = ptime::Now().UnixMillis();
  return std::to_string(SatSub(now_ms, SatMul(expiration.count(), kMinuteMs)));
}

// Prune and range go out together in one round trip: the store runs them in
// the order sent, so the range never sees what the prune removes.
RangeRead Push(platform::redis::Pipeline& pipeline, std::string set_name, std::int64_t count,
               const ptime::ZonedTime& from, std::int64_t minutes,
               std::chrono::minutes expiration) {
  RangeRead read;
  read.set_name = std::move(set_name);
  read.count = count;
  read.from = from;
  const std::int64_t from_ms = from.UnixMillis();
  read.froms = std::to_string(from_ms);
  read.sts = std::to_string(SatSub(from_ms, SatMul(SatMul(count, minutes), kMinuteMs)));
  read.oti = PruneCutoff(expiration);
  read.first_reply = pipeline.size();
  pipeline.Push("ZREMRANGEBYSCORE", read.set_name, "0", read.oti);
  if (count != 0) {
    const std::string limit = std::to_string(count);
    pipeline.Push("ZREVRANGEBYSCORE", read.set_name, read.froms, read.sts, "LIMIT", "0", limit);
  } else {
    pipeline.Push("ZREVRANGEBYSCORE", read.set_name, read.froms, read.sts);
  }
  return read;
}

// The replies of Push: members pruned (0 also when the prune failed).
std::int64_t Receive(RangeRead& read, platform::redis::PipelineReplies& replies) {
  auto& [pruned, prune_err] = replies[read.first_reply];
  auto& [range, range_err] = replies[read.first_reply + 1];
  if (!range_err.ok()) {
    read.err = std::move(range_err);
  } else if (range.type != platform::redis::Reply::Type::Array) {
    read.err = Error("redis: unexpected reply to ZREVRANGEBYSCORE");
  } else {
    read.members.reserve(range.elements.size());
    for (auto& element : range.elements) read.members.push_back(std::move(element.str));
  }
  return prune_err.ok() && pruned.type == platform::redis::Reply::Type::Integer ? pruned.integer
                                                                                : 0;
}

std::string ShowRange(const RangeRead& read) {
  return "{" + read.sts + " " + read.froms + " 0 " + std::to_string(read.count) + "}";
}

}  // namespace

const DecodedCache::Entry* DecodedCache::Find(const std::string& key, const std::string& text) {
  if (auto it = young_.find(key); it != young_.end()) {
    return it->second.text == text ? &it->second : nullptr;
  }
  auto it = old_.find(key);
  if (it == old_.end() || it->second.text != text) return nullptr;
  auto node = old_.extract(it);
  MakeRoom();
  return &young_.insert(std::move(node)).position->second;
}

void DecodedCache::MakeRoom() {
  if (young_.size() < half_) return;
  old_ = std::move(young_);
  young_.clear();
}

void DecodedCache::Put(const std::string& key, Entry entry) {
  if (auto it = young_.find(key); it != young_.end()) {
    it->second = std::move(entry);
    return;
  }
  old_.erase(key);
  MakeRoom();
  young_.emplace(key, std::move(entry));
}

std::shared_ptr<Candle> DecodedCache::FindCandle(const std::string& key, const std::string& text) {
  const Entry* entry = Find(key, text);
  return entry ? entry->candle : nullptr;
}

std::shared_ptr<MaX> DecodedCache::FindMaX(const std::string& key, const std::string& text) {
  const Entry* entry = Find(key, text);
  return entry ? entry->max : nullptr;
}

void DecodedCache::Keep(const std::string& key, std::string text, std::shared_ptr<Candle> candle) {
  Put(key, Entry{std::move(text), std::move(candle), nullptr});
}

void DecodedCache::Keep(const std::string& key, std::string text, std::shared_ptr<MaX> max) {
  Put(key, Entry{std::move(text), nullptr, std::move(max)});
}

std::pair<std::optional<RangeRead>, Error> StartCandleRange(Core& /*core*/,
                                                            platform::redis::Pipeline& pipeline,
                                                            std::string set_name,
                                                            std::int64_t count,
                                                            ptime::ZonedTime from) {
  auto [period, name_err] = PeriodOfSet(store_key::PeriodOfCandleSet(set_name), set_name);
  if (!name_err.ok()) return {std::nullopt, name_err};
  auto [minutes, period_err] = PeriodToMinutes(period);
  if (!period_err.ok()) return {std::nullopt, period_err};

  // A time in microseconds or nanoseconds passed by mistake lands far beyond.
  if (from.UnixMillis() > SatMul(2, ptime::Now().UnixMillis())) {
    log::Warn("时间错了需要debug");
    return {std::nullopt, Error("时间错了需要debug")};
  }
  auto [expiration, exp_err] = GetExpiration(period);  // converts: checked above
  return {Push(pipeline, std::move(set_name), count, from, minutes, expiration), Error()};
}

std::pair<std::optional<RangeRead>, Error> StartMaXRange(Core& /*core*/,
                                                         platform::redis::Pipeline& pipeline,
                                                         std::string set_name, std::int64_t count,
                                                         ptime::ZonedTime from) {
  auto [period, name_err] = PeriodOfSet(store_key::PeriodOfMovingAverageSet(set_name), set_name);
  if (!name_err.ok()) return {std::nullopt, name_err};
  auto [minutes, period_err] = PeriodToMinutes(period);
  if (!period_err.ok()) return {std::nullopt, period_err};
  auto [expiration, exp_err] = GetExpiration(period);
  if (!exp_err.ok()) return {std::nullopt, exp_err};
  RangeRead read = Push(pipeline, std::move(set_name), count, from, minutes, expiration);
  log::Debug("ZRevRangeByScore ", read.set_name, read.froms, read.sts);
  return {std::move(read), Error()};
}

void TakeCandleMembers(RangeRead& read, platform::redis::PipelineReplies& replies) {
  const std::int64_t pruned = Receive(read, replies);
  // Members age out of the set as its keys expire: routine upkeep.
  if (pruned > 0) {
    log::Debug("移出过期的引用数量：", read.set_name, read.count, "ZRemRangeByScore ",
               read.set_name, "0", read.oti);
  }
  if (log::Enabled(log::Level::Debug)) {
    log::Debug("ZRevRangeByScore ", read.set_name, ShowRange(read));
  }
}

void TakeMaXMembers(RangeRead& read, platform::redis::PipelineReplies& replies) {
  const std::int64_t pruned = Receive(read, replies);
  if (pruned > 0) {
    log::Debug("移出过期的引用数量：setName:", read.set_name, " count:", read.count);
  }
  if (!read.err.ok()) {
    log::Warn("GetRangeMaXSortedSet ZRevRangeByScore err:  setName: ", read.set_name,
              ", opt:", ShowRange(read), ", res:", read.members, ", err:", read.err);
  }
}

void WarnCandleValuesLost(const RangeRead& read, const CandleRangeTexts& texts, const Error& err) {
  log::Warn(texts.before_set, read.set_name, texts.before_froms, read.froms, texts.before_sts,
            read.sts, texts.before_err, err);
  log::Warn("zrev lens of ary: lens: ", read.members.size(),
            "GetRangeSortedSet ZRevRangeByScore:setName:", read.set_name, texts.before_max,
            read.froms, texts.before_min, read.sts);
}

void WarnMaXValuesLost(const RangeRead& read, const Error& err) {
  log::Warn("GetRangeMaXSortedSet mget err: setName:", read.set_name, ", max:", read.froms,
            ", min:", read.sts, ", res:", std::vector<std::optional<std::string>>{}, ", err:", err);
}

std::vector<std::shared_ptr<Candle>> WalkCandles(const RangeRead& read,
                                                 std::span<std::optional<std::string>> values,
                                                 std::string_view func_name, DecodedCache* cache) {
  std::vector<std::shared_ptr<Candle>> out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::optional<std::string>& raw = values[i];
    if (!raw) continue;  // the key expired after its member was added
    const std::string& key = read.members[i];
    std::shared_ptr<Candle> candle = cache ? cache->FindCandle(key, *raw) : nullptr;
    std::optional<std::int64_t> ts;
    if (candle) {
      ts = StartMs(Elements(candle->Data));  // kept only with one
    } else {
      candle = std::make_shared<Candle>();
      const Error err = platform::json::Decode(*raw, *candle);
      if (!err.ok()) log::Warn(func_name, err, *raw);
      // Without a time the candle cannot be placed in the window; skipped as
      // the moving-average read skips such values.
      ts = StartMs(Elements(candle->Data));
      if (!ts) {
        log::Warn("curData is null", *raw);
        continue;
      }
      if (err.ok() && cache) cache->Keep(key, std::move(*raw), candle);
    }
    if (ptime::FromUnixMillis(*ts, ptime::Local()) > read.from) break;
    out.push_back(std::move(candle));
  }
  return out;
}

std::vector<std::shared_ptr<MaX>> WalkMaXs(const RangeRead& read,
                                           std::span<std::optional<std::string>> values,
                                           DecodedCache* cache) {
  std::vector<std::shared_ptr<MaX>> out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::optional<std::string>& raw = values[i];
    if (!raw) continue;
    const std::string& key = read.members[i];
    std::shared_ptr<MaX> max = cache ? cache->FindMaX(key, *raw) : nullptr;
    std::optional<std::int64_t> ts;
    if (max) {
      ts = NumericStartMs(Elements(max->Data));  // kept only with one
    } else {
      max = std::make_shared<MaX>();
      // A partly decoded sample still counts.
      const bool clean = platform::json::Decode(*raw, *max).ok();
      const DataSpan data = Elements(max->Data);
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
    if (ptime::FromUnixMillis(*ts, ptime::Local()) > read.from) break;
    out.push_back(std::move(max));
  }
  return out;
}

}  // namespace core
