#include "records/period.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/parse_number.h"
#include "records/candle_segment.h"
#include "settings/config.h"
#include "utils/func_name.h"
#include "utils/sqrt.h"

namespace core {

namespace log = platform::log;
namespace ptime = platform::time;
using platform::Error;

namespace {

// The first code points of UTF-8 text, at most kLeading of them, and whether
// there are more; a byte that does not start a valid sequence counts as a
// character of its own, as period names come from outside.
struct LeadingCharacters {
  static constexpr std::size_t kLeading = 3;
  std::array<std::string_view, kLeading> chars;
  std::size_t count = 0;  // kLeading + 1: more than kLeading
};

LeadingCharacters SplitLeadingCharacters(std::string_view text) {
  LeadingCharacters out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (out.count == LeadingCharacters::kLeading) {
      ++out.count;
      break;
    }
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
    }
    if (i + len > text.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    out.chars[out.count++] = text.substr(i, len);
    i += len;
  }
  return out;
}

std::int64_t MinutesPerUnit(std::string_view unit) {
  if (unit.size() != 1) return 0;
  switch (unit[0]) {
    case 'm':
      return 1;
    case 'H':
      return 60;
    case 'D':
      return 1440;
    case 'W':
      return 10080;
    case 'M':
      return 43200;
    case 'Y':
      return 525600;
    default:
      return 0;
  }
}

// Reads exactly `width` decimal digits at text[pos]; -1 when they are not there.
int ReadFixed(std::string_view text, std::size_t& pos, std::size_t width) {
  if (pos + width > text.size()) return -1;
  int value = 0;
  for (std::size_t k = 0; k < width; ++k) {
    const char c = text[pos + k];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  pos += width;
  return value;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::pair<std::int64_t, Error> PeriodToMinutes(std::string_view period) {
  // Read on every candle stored, so without allocating.
  const LeadingCharacters split = SplitLeadingCharacters(period);
  const auto& chars = split.chars;
  if (split.count == 0) return {0, Error(utils::GetFuncName() + " period is block")};
  if (split.count == 1) {
    // A lone character has no count and unit pair; answered like an unknown unit.
    log::Warn("notmatch:", period);
    return {0, Error("notmatch:" + std::string(period))};
  }
  std::string_view count_text;
  std::string_view unit;
  if (split.count == 3) {
    count_text = period.substr(0, chars[0].size() + chars[1].size());
    unit = chars[2];
  } else {
    count_text = chars[0];
    unit = chars[1];
  }
  const std::int64_t per_unit = MinutesPerUnit(unit);
  if (per_unit == 0) {
    log::Warn("notmatch:", unit, period);
    return {0, Error("notmatch:" + std::string(period))};
  }
  auto [count, parse_err] = platform::ParseInt64(count_text);
  if (!parse_err.ok()) count = 0;
  return {count * per_unit, Error()};
}

std::pair<std::chrono::minutes, Error> GetExpiration(std::string_view period) {
  if (period.empty()) {
    log::Warn("period没有设置");
    return {std::chrono::minutes(0), Error("period没有设置")};
  }
  auto [minutes, err] = PeriodToMinutes(period);
  return {std::chrono::minutes(kRetentionPeriods * minutes), err};
}

std::chrono::minutes CandleKeyExpiration(std::int64_t minutes) {
  if (minutes <= 0) return std::chrono::minutes(0);
  // The root alone keeps a 5m candle 44 periods and a 1H candle 12: RSI 24,
  // and from 15m on MA30 and RSI 14, would never find their candles.
  const auto root =
      static_cast<std::int64_t>(std::floor(100 * utils::Sqrt(static_cast<double>(minutes))));
  return std::chrono::minutes(std::max(root, kRetentionPeriods * minutes));
}

std::pair<ptime::ZonedTime, Error> ParseSegmentStartTime(std::string_view text) {
  const Error syntax("parsing segment start time \"" + std::string(text) +
                     "\": want YYYY-MM-DD HH:MM.mmm");
  std::size_t pos = 0;
  const int year = ReadFixed(text, pos, 4);
  if (year < 0 || !Expect(text, pos, '-')) return {{}, syntax};
  const int month = ReadFixed(text, pos, 2);
  if (month < 0 || !Expect(text, pos, '-')) return {{}, syntax};
  const int day = ReadFixed(text, pos, 2);
  if (day < 0 || !Expect(text, pos, ' ')) return {{}, syntax};
  // The hour may have one or two digits; the other fields are fixed width.
  int hour = ReadFixed(text, pos, 1);
  if (hour < 0) return {{}, syntax};
  if (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    hour = hour * 10 + (text[pos++] - '0');
  }
  if (!Expect(text, pos, ':')) return {{}, syntax};
  const int minute = ReadFixed(text, pos, 2);
  if (minute < 0 || !Expect(text, pos, '.')) return {{}, syntax};
  const int millis = ReadFixed(text, pos, 3);
  if (millis < 0 || pos != text.size()) return {{}, syntax};

  const date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                                 date::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59) {
    return {{},
            Error("parsing segment start time \"" + std::string(text) + "\": field out of range")};
  }
  const auto local = date::local_days(ymd) + std::chrono::hours(hour) +
                     std::chrono::minutes(minute) + std::chrono::milliseconds(millis);
  const ptime::Zone zone = ptime::Local();
  std::chrono::sys_time<std::chrono::milliseconds> instant;
  if (zone == nullptr) {
    instant = std::chrono::sys_time<std::chrono::milliseconds>(local.time_since_epoch());
  } else {
    try {
      // A wall time skipped or repeated by a clock change takes its earlier reading.
      instant = zone->to_sys(local, date::choose::earliest);
    } catch (const std::exception& e) {
      return {{}, Error(std::string("parsing segment start time: ") + e.what())};
    }
  }
  // Times are held in nanoseconds (years 1678 to 2261); a start beyond them
  // would be clamped silently into a different moment.
  const std::int64_t ms = instant.time_since_epoch().count();
  std::int64_t nanos;
  if (__builtin_mul_overflow(ms, 1'000'000, &nanos)) {
    return {{},
            Error("parsing segment start time \"" + std::string(text) + "\": year out of range")};
  }
  return {ptime::FromUnixMillis(ms, zone), Error()};
}

std::pair<ptime::ZonedTime, Error> PeriodToLastTime(const MyConfig& config, std::string_view period,
                                                    const ptime::ZonedTime& from) {
  std::int64_t minutes = 0;
  std::string start_time;
  const boost::json::value* list = ConfigMember(config.Config, "softCandleSegmentList");
  if (list != nullptr && list->is_array()) {
    for (const boost::json::value& element : list->get_array()) {
      CandleSegment segment;
      // A field of the wrong type stays empty; the others still count.
      (void)platform::json::DecodeValue(element, segment);
      if (segment.Seg != period) continue;
      auto [m, err] = PeriodToMinutes(period);
      // A length of zero or less has no period to step through; such a
      // segment is skipped like one whose period does not convert.
      if (!err.ok() || m <= 0) continue;
      minutes = m;
      start_time = segment.StartTime;
    }
  }
  auto [start, err] = ParseSegmentStartTime(start_time);
  if (!err.ok()) return {from, err};

  constexpr std::int64_t kMinuteMs = 60'000;
  const std::int64_t f = from.UnixMillis() / kMinuteMs * kMinuteMs;
  const std::int64_t s = start.UnixMillis() / kMinuteMs * kMinuteMs;
  const std::int64_t p = minutes * kMinuteMs;
  // Computed directly rather than stepping from the start, whose cost grows
  // with the distance.
  const std::int64_t t = s > f ? 0 : s + (f - s) / p * p;
  return {ptime::FromUnixMillis(t, ptime::Local()), Error()};
}

}  // namespace core
