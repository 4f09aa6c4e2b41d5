#include "platform/time/time.h"

#include <date/date.h>
#include <date/tz.h>

#include <cstdlib>
#include <exception>
#include <limits>

namespace platform::time {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// 0001-01-01T00:00:00Z: how the zero time is written, and what parses back to it.
constexpr std::int64_t kZeroTimeUnixSeconds = -62'135'596'800;

constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The clock reading of an instant at a given offset.
struct Civil {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
};

Civil ToCivil(std::int64_t unix_nanos, int offset_seconds) {
  std::int64_t secs = FloorDiv(unix_nanos, kNanosPerSecond);
  Civil c;
  c.nanos = unix_nanos % kNanosPerSecond;
  if (c.nanos < 0) c.nanos += kNanosPerSecond;
  secs += offset_seconds;
  std::int64_t days = FloorDiv(secs, kSecondsPerDay);
  std::int64_t sod = secs - days * kSecondsPerDay;
  date::year_month_day ymd{date::sys_days{date::days{days}}};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  return c;
}

void AppendDigits(std::string& out, std::int64_t value, int width) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  bool negative = value < 0;
  std::uint64_t v = negative ? 0 - static_cast<std::uint64_t>(value) : value;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (end - p < width) *--p = '0';
  if (negative) out += '-';
  out.append(p, end);
}

// Fractional seconds as ".ddd" with trailing zeros dropped; nothing when zero.
void AppendFraction(std::string& out, std::int64_t nanos) {
  if (nanos == 0) return;
  int digits = 9;
  while (nanos % 10 == 0) {
    nanos /= 10;
    --digits;
  }
  out += '.';
  AppendDigits(out, nanos, digits);
}

void AppendDate(std::string& out, const Civil& c, char separator) {
  AppendDigits(out, c.year, 4);
  out += '-';
  AppendDigits(out, c.month, 2);
  out += '-';
  AppendDigits(out, c.day, 2);
  out += separator;
  AppendDigits(out, c.hour, 2);
  out += ':';
  AppendDigits(out, c.minute, 2);
  out += ':';
  AppendDigits(out, c.second, 2);
}

// "+hh:mm" (colon) or "+hhmm"; the offset is a whole number of minutes here.
void AppendOffset(std::string& out, int offset_seconds, bool colon) {
  out += offset_seconds < 0 ? '-' : '+';
  int minutes = std::abs(offset_seconds) / 60;
  AppendDigits(out, minutes / 60, 2);
  if (colon) out += ':';
  AppendDigits(out, minutes % 60, 2);
}

// RFC 3339 has no room for offset seconds: use the offset in whole minutes.
int MinuteOffset(const ZonedTime& t) { return t.OffsetSeconds() / 60 * 60; }

void AppendRfc3339(std::string& out, const ZonedTime& t, bool fraction) {
  if (t.IsZero()) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  int offset = MinuteOffset(t);
  Civil c = ToCivil(t.UnixNanos(), offset);
  AppendDate(out, c, 'T');
  if (fraction) AppendFraction(out, c.nanos);
  if (offset == 0) {
    out += 'Z';
  } else {
    AppendOffset(out, offset, true);
  }
}

Zone FindZone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Strict fixed-width reader for ParseRfc3339.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool Number(int width, int& value) {
    if (pos_ + width > text_.size()) return false;
    value = 0;
    for (int i = 0; i < width; ++i) {
      char ch = text_[pos_ + i];
      if (ch < '0' || ch > '9') return false;
      value = value * 10 + (ch - '0');
    }
    pos_ += width;
    return true;
  }
  bool Literal(char ch) {
    if (pos_ >= text_.size() || text_[pos_] != ch) return false;
    ++pos_;
    return true;
  }
  // One or more digits; those beyond nanoseconds are dropped.
  bool Fraction(std::int64_t& nanos) {
    nanos = 0;
    int digits = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (text_[pos_] - '0');
        ++digits;
      }
      ++pos_;
    }
    if (digits == 0) return false;
    for (; digits < 9; ++digits) nanos *= 10;
    return true;
  }
  bool Peek(char ch) const { return pos_ < text_.size() && text_[pos_] == ch; }
  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

ZonedTime ZonedTime::FixedOffset(std::int64_t unix_nanos, int offset_seconds) {
  // A zero offset is UTC: using the UTC zone keeps the epoch distinct from the
  // zero time.
  if (offset_seconds == 0 && Utc() != nullptr) return ZonedTime(unix_nanos, Utc());
  ZonedTime t(unix_nanos, nullptr);
  t.fixed_offset_ = offset_seconds;
  return t;
}

std::int64_t ZonedTime::UnixMillis() const { return FloorDiv(nanos_, 1'000'000); }

int ZonedTime::OffsetSeconds() const {
  if (zone_ == nullptr) return fixed_offset_;
  date::sys_seconds at{std::chrono::seconds{FloorDiv(nanos_, kNanosPerSecond)}};
  try {
    return static_cast<int>(zone_->get_info(at).offset.count());
  } catch (const std::exception&) {
    return 0;
  }
}

std::string ZonedTime::Abbreviation() const {
  if (zone_ != nullptr) {
    date::sys_seconds at{std::chrono::seconds{FloorDiv(nanos_, kNanosPerSecond)}};
    try {
      return zone_->get_info(at).abbrev;
    } catch (const std::exception&) {
      return "UTC";
    }
  }
  if (fixed_offset_ == 0) return "UTC";
  std::string out;
  AppendOffset(out, fixed_offset_, false);
  return out;
}

Zone Utc() {
  static const Zone utc = [] {
    Zone z = FindZone("UTC");
    return z != nullptr ? z : FindZone("Etc/UTC");
  }();
  return utc;
}

Zone ZoneFromTzValue(const char* tz) {
  if (tz != nullptr) {
    std::string_view name(tz);
    if (name.starts_with(':')) name.remove_prefix(1);
    if (name.empty()) return Utc();
    // TZ may also name a zone file by its path in the OS database.
    constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";
    if (name.starts_with(kZoneDir)) name.remove_prefix(kZoneDir.size());
    if (Zone z = FindZone(name)) return z;
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return Utc();
  }
}

Zone Local() {
  static const Zone local = ZoneFromTzValue(std::getenv("TZ"));
  return local;
}

Zone LocateZone(std::string_view name, Error* err) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception& e) {
    if (err != nullptr) *err = Error("unknown time zone " + std::string(name) + ": " + e.what());
    return nullptr;
  }
}

ZonedTime Now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return ZonedTime(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count(),
                   Local());
}

ZonedTime FromUnixMillis(std::int64_t millis, Zone zone) {
  std::int64_t nanos;
  if (__builtin_mul_overflow(millis, 1'000'000, &nanos)) {
    nanos = millis < 0 ? std::numeric_limits<std::int64_t>::min()
                       : std::numeric_limits<std::int64_t>::max();
  }
  return ZonedTime(nanos, zone);
}

std::string FormatRfc3339Nano(const ZonedTime& t) {
  std::string out;
  AppendRfc3339(out, t, true);
  return out;
}

void AppendRfc3339Nano(std::string& out, const ZonedTime& t) { AppendRfc3339(out, t, true); }

std::string FormatRfc3339Seconds(const ZonedTime& t) {
  std::string out;
  AppendRfc3339(out, t, false);
  return out;
}

ZonedTime ParseRfc3339(std::string_view text, Error* err) {
  auto fail = [&](const char* why) {
    if (err != nullptr)
      *err = Error("cannot parse \"" + std::string(text) + "\" as RFC 3339 time: " + why);
    return ZonedTime();
  };
  Scanner s(text);
  int year, month, day, hour, minute, second;
  if (!(s.Number(4, year) && s.Literal('-') && s.Number(2, month) && s.Literal('-') &&
        s.Number(2, day) && s.Literal('T') && s.Number(2, hour) && s.Literal(':') &&
        s.Number(2, minute) && s.Literal(':') && s.Number(2, second))) {
    return fail("expected YYYY-MM-DDTHH:MM:SS");
  }
  std::int64_t nanos = 0;
  if (s.Literal('.') && !s.Fraction(nanos)) return fail("expected digits after '.'");
  int offset = 0;
  if (!s.Literal('Z')) {
    bool negative = s.Peek('-');
    if (!s.Literal('+') && !s.Literal('-')) return fail("expected Z or a numeric offset");
    int oh, om;
    if (!(s.Number(2, oh) && s.Literal(':') && s.Number(2, om)) || oh > 23 || om > 59) {
      return fail("expected offset as +hh:mm or -hh:mm");
    }
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  }
  if (!s.AtEnd()) return fail("unexpected text after the offset");

  date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                           date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return fail("no such date");
  if (hour > 23 || minute > 59 || second > 59) return fail("clock time out of range");

  std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  std::int64_t secs = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  if (secs == kZeroTimeUnixSeconds && nanos == 0) return ZonedTime();
  // Borrow a second for a negative instant with a fraction, so that the
  // earliest representable nanosecond does not overflow on the way.
  if (secs < 0 && nanos > 0) {
    ++secs;
    nanos -= kNanosPerSecond;
  }
  std::int64_t unix_nanos;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &unix_nanos) ||
      __builtin_add_overflow(unix_nanos, nanos, &unix_nanos)) {
    return fail("out of the representable range");
  }
  ZonedTime local(unix_nanos, Local());
  if (local.OffsetSeconds() == offset) return local;
  return ZonedTime::FixedOffset(unix_nanos, offset);
}

std::string FormatForLog(const ZonedTime& t) {
  std::string out;
  int offset = t.IsZero() ? 0 : MinuteOffset(t);
  Civil c = t.IsZero() ? Civil{} : ToCivil(t.UnixNanos(), offset);
  AppendDate(out, c, ' ');
  AppendFraction(out, c.nanos);
  out += ' ';
  AppendOffset(out, offset, false);
  out += ' ';
  out += t.IsZero() ? std::string("UTC") : t.Abbreviation();
  return out;
}

}  // namespace platform::time
