#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/time/time.h"

namespace core {

struct MyConfig;

// Minutes of a period name: a count and a case-sensitive unit m H D W M Y
// ("15m", "1Dutc" is a day); an unreadable count is 0. An empty name, a lone
// character or an unknown unit fail with 0.
std::pair<std::int64_t, platform::Error> PeriodToMinutes(std::string_view period);

// Periods that samples are kept and looked back over: range reads prune older
// members, and the longest indicator window (RSI 24 reads 48 candles) fits in it.
inline constexpr std::int64_t kRetentionPeriods = 49;

// Retention window of samples of a period: 49 periods. An empty name fails with
// "period没有设置"; a name that does not convert fails with its error and zero.
std::pair<std::chrono::minutes, platform::Error> GetExpiration(std::string_view period);

// Lifetime of a candle key and its reference key for a period of `minutes`:
// floor(100*sqrt(minutes)), but never shorter than the 49 periods the
// indicators read back. Zero (kept without expiration) for no positive length.
std::chrono::minutes CandleKeyExpiration(std::int64_t minutes);

// The start (local time) of the period containing `from`, anchored at the last
// segment of `period` in the configuration's "softCandleSegmentList"; the epoch when `from`
// precedes it. Without a usable segment or start time, `from` itself with the error.
std::pair<platform::time::ZonedTime, platform::Error> PeriodToLastTime(
    const MyConfig& config, std::string_view period, const platform::time::ZonedTime& from);

// Parses a segment start such as "2024-01-01 00:00.000" (no seconds field) in
// the local zone; a date outside the years a time can hold is an error.
std::pair<platform::time::ZonedTime, platform::Error> ParseSegmentStartTime(std::string_view text);

}  // namespace core
