#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/time/time.h"

namespace core {

struct Core;

// Minutes of a period name: a count and a case-sensitive unit (m H D W M Y; a
// month is 30 days, a year 365). Three characters are a two-digit count and the
// unit; otherwise the first character is the count and the second the unit,
// the rest ignored ("1Dutc" is a day). An unreadable count is 0. An empty name,
// one character or an unknown unit fail with 0 minutes.
std::pair<std::int64_t, platform::Error> PeriodToMinutes(const Core& core, std::string_view period);

// Retention window of samples of a period: 49 periods. An empty name fails with
// "period没有设置"; a name that does not convert fails with its error and zero.
std::pair<std::chrono::minutes, platform::Error> GetExpiration(const Core& core,
                                                               std::string_view period);

// The start of the period containing `from`, anchored at the StartTime of the
// last "softCandleSegmentList" entry whose seg is `period`; the Unix epoch when
// `from` lies before that start. Without a usable segment, or when its start
// does not parse, returns `from` unchanged with the error. Result in local time.
std::pair<platform::time::ZonedTime, platform::Error> PeriodToLastTime(
    const Core& core, std::string_view period, const platform::time::ZonedTime& from);

// Parses a segment start such as "2024-01-01 00:00.000" (no seconds field,
// exactly three fractional digits) in the local zone; a date outside the
// years a time can hold (1678 to 2261) is an error.
std::pair<platform::time::ZonedTime, platform::Error> ParseSegmentStartTime(std::string_view text);

}  // namespace core
