#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace date {
class time_zone;
}

namespace platform::time {

using Zone = const date::time_zone*;

// An instant (nanoseconds since the Unix epoch) together with how it is
// expressed: a tz database zone, or (zone == nullptr) a fixed offset from UTC,
// 0 meaning UTC itself. A default-constructed value is the zero time.
class ZonedTime {
 public:
  ZonedTime() = default;
  ZonedTime(std::int64_t unix_nanos, Zone zone) : nanos_(unix_nanos), zone_(zone) {}
  static ZonedTime FixedOffset(std::int64_t unix_nanos, int offset_seconds);

  std::int64_t UnixNanos() const { return nanos_; }
  std::int64_t UnixMillis() const;  // floor division: never rounds toward zero
  Zone zone() const { return zone_; }
  bool IsZero() const { return nanos_ == 0 && zone_ == nullptr && fixed_offset_ == 0; }

  // The same instant in another zone.
  ZonedTime In(Zone zone) const { return ZonedTime(nanos_, zone); }

  // Offset from UTC in seconds and the zone abbreviation at this instant
  // ("UTC" for UTC, the numeric offset such as "+0530" for another fixed offset).
  int OffsetSeconds() const;
  std::string Abbreviation() const;

  // Same instant: the zone does not take part.
  friend bool operator==(const ZonedTime& a, const ZonedTime& b) { return a.nanos_ == b.nanos_; }
  friend auto operator<=>(const ZonedTime& a, const ZonedTime& b) { return a.nanos_ <=> b.nanos_; }

 private:
  std::int64_t nanos_ = 0;
  Zone zone_ = nullptr;
  int fixed_offset_ = 0;
};

// UTC (never fails).
Zone Utc();
// The process's local zone: TZ when set (empty TZ means UTC, a leading ':' is
// ignored), else /etc/localtime, else UTC. Looked up once.
Zone Local();
// How Local() resolves a TZ value (nullptr meaning TZ is unset); exposed so the
// rules can be checked without changing the process environment.
Zone ZoneFromTzValue(const char* tz);
// Looks a zone up in the OS tz database; nullptr and an error when missing.
Zone LocateZone(std::string_view name, Error* err);

ZonedTime Now();  // in the local zone
// Milliseconds beyond the nanosecond range (years 1677 to 2262) are clamped to it.
ZonedTime FromUnixMillis(std::int64_t millis, Zone zone);

// RFC 3339 with up to nine fractional digits, trailing zeros dropped, "Z" for a
// zero offset (also a tz zone that is at UTC+0 at that instant).
// The zero time is written "0001-01-01T00:00:00Z" and parses back as the zero time.
// An offset that is not a whole number of minutes (pre-1900 local mean time) is
// truncated to minutes and the clock shown in that offset, so the text names the
// same instant.
std::string FormatRfc3339Nano(const ZonedTime& t);
// FormatRfc3339Nano appended to `out` (no temporary string).
void AppendRfc3339Nano(std::string& out, const ZonedTime& t);
// RFC 3339 to the second, with the numeric offset ("Z" for a zero offset).
std::string FormatRfc3339Seconds(const ZonedTime& t);
// Accepts what FormatRfc3339Nano writes (any number of fractional digits,
// "Z" or a +hh:mm / -hh:mm offset). The result is expressed in Local() when its
// offset at that instant equals the parsed one, else in the parsed fixed offset.
// The instant 0001-01-01T00:00:00Z gives the zero time; other instants outside
// the nanosecond range (years 1677 to 2262) are an error.
ZonedTime ParseRfc3339(std::string_view text, Error* err);

// "2023-11-15 06:13:20 +0800 CST": date, clock with fractional seconds when not
// zero, numeric offset and zone abbreviation.
std::string FormatForLog(const ZonedTime& t);
// FormatForLog appended to `out`.
void AppendForLog(std::string& out, const ZonedTime& t);

}  // namespace platform::time
