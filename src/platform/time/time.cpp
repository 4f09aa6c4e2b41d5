#include "platform/time/time.h"

#include <date/date.h>
#include <date/tz.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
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

// Room for one formatted time; appended to the output in one go.
class TextBuf {
 public:
  void Put(char c) { data_[size_++] = c; }
  void Put(std::string_view text) {
    std::memcpy(data_ + size_, text.data(), text.size());
    size_ += static_cast<int>(text.size());
  }
  bool Fits(std::size_t more) const { return size_ + more <= sizeof data_; }
  // `value` must have at most `width` digits.
  void Digits(std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      data_[size_ + i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    size_ += width;
  }
  void AppendTo(std::string& out) const { out.append(data_, size_); }
  void Patch(int at, char c) { data_[at] = c; }
  std::size_t size() const { return static_cast<std::size_t>(size_); }
  // Exactly `size` bytes were put.
  void CopyTo(char* out, std::size_t size) const { std::memcpy(out, data_, size); }

 private:
  char data_[64];
  int size_ = 0;
};

// Fractional seconds as ".ddd" with trailing zeros dropped; nothing when zero.
void PutFraction(TextBuf& buf, std::int64_t nanos) {
  if (nanos == 0) return;
  int digits = 9;
  while (nanos % 10 == 0) {
    nanos /= 10;
    --digits;
  }
  buf.Put('.');
  buf.Digits(nanos, digits);
}

// Years outside 1..9999 cannot occur: instants are nanoseconds in int64.
void PutDate(TextBuf& buf, const Civil& c, char separator) {
  buf.Digits(c.year, 4);
  buf.Put('-');
  buf.Digits(c.month, 2);
  buf.Put('-');
  buf.Digits(c.day, 2);
  buf.Put(separator);
  buf.Digits(c.hour, 2);
  buf.Put(':');
  buf.Digits(c.minute, 2);
  buf.Put(':');
  buf.Digits(c.second, 2);
}

// "+hh:mm" (colon) or "+hhmm"; seconds of the offset are not shown.
void PutOffset(TextBuf& buf, int offset_seconds, bool colon) {
  buf.Put(offset_seconds < 0 ? '-' : '+');
  int minutes = std::abs(offset_seconds) / 60;
  buf.Digits(minutes / 60, 2);
  if (colon) buf.Put(':');
  buf.Digits(minutes % 60, 2);
}

// RFC 3339 has no room for offset seconds: use the offset in whole minutes.
int MinuteOffset(const ZonedTime& t) { return t.OffsetSeconds() / 60 * 60; }

// The clock reading to the second of an instant as its zone shows it, the
// offset in whole minutes and the zone's abbreviation. Records carry two
// times, and a thread formats the same few seconds over and over (a period's
// start, the current second): the last few answers are kept, per thread.
// What an instant shows in a zone never changes, so nothing goes stale.
struct SecondText {
  Zone zone = nullptr;
  int fixed_offset = 0;  // the key when zone is nullptr
  std::int64_t second = 0;
  bool used = false;
  int offset = 0;
  char clock[19];        // "YYYY-MM-DDTHH:MM:SS"
  char rfc3339_tail[8];  // "+08:00" or "Z": what RFC 3339 puts after the fraction
  std::size_t rfc3339_tail_size = 0;
  std::string log_tail;  // " +0800 CST": what the log form puts after the fraction
};

const SecondText& TextOfSecond(const ZonedTime& t) {
  thread_local SecondText memos[4];
  thread_local std::size_t next = 0;
  const Zone zone = t.zone();
  const int fixed_offset = zone == nullptr ? t.OffsetSeconds() : 0;
  const std::int64_t second = FloorDiv(t.UnixNanos(), kNanosPerSecond);
  for (const SecondText& memo : memos) {
    if (memo.used && memo.second == second && memo.zone == zone &&
        memo.fixed_offset == fixed_offset) {
      return memo;
    }
  }
  SecondText& memo = memos[next];
  next = (next + 1) % std::size(memos);
  memo.used = false;
  memo.offset = MinuteOffset(t);
  TextBuf rfc3339_tail;
  if (memo.offset == 0) {
    rfc3339_tail.Put('Z');
  } else {
    PutOffset(rfc3339_tail, memo.offset, true);
  }
  memo.rfc3339_tail_size = rfc3339_tail.size();
  rfc3339_tail.CopyTo(memo.rfc3339_tail, memo.rfc3339_tail_size);
  TextBuf tail;
  tail.Put(' ');
  PutOffset(tail, memo.offset, false);
  tail.Put(' ');
  memo.log_tail.clear();
  tail.AppendTo(memo.log_tail);
  memo.log_tail += t.Abbreviation();
  TextBuf buf;
  PutDate(buf, ToCivil(t.UnixNanos(), memo.offset), 'T');
  buf.CopyTo(memo.clock, sizeof memo.clock);
  memo.zone = zone;
  memo.fixed_offset = fixed_offset;
  memo.second = second;
  memo.used = true;
  return memo;
}

std::int64_t NanosOfSecond(const ZonedTime& t) {
  const std::int64_t nanos = t.UnixNanos() % kNanosPerSecond;
  return nanos < 0 ? nanos + kNanosPerSecond : nanos;
}

void AppendRfc3339(std::string& out, const ZonedTime& t, bool fraction) {
  if (t.IsZero()) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  const SecondText& text = TextOfSecond(t);
  TextBuf buf;
  buf.Put(std::string_view(text.clock, sizeof text.clock));
  if (fraction) PutFraction(buf, NanosOfSecond(t));
  buf.Put(std::string_view(text.rfc3339_tail, text.rfc3339_tail_size));
  buf.AppendTo(out);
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

namespace {

// The zone's offset and abbreviation in force at `at`. A zone keeps them for
// months, and every record carries two times, so the last answer per zone is
// kept (per thread) with the span it holds for. Nothing when the zone
// database cannot say.
const date::sys_info* InfoAt(Zone zone, date::sys_seconds at) {
  struct Memo {
    Zone zone = nullptr;
    date::sys_info info;
  };
  thread_local Memo memos[2];
  thread_local std::size_t next = 0;
  for (const Memo& memo : memos) {
    if (memo.zone == zone && memo.info.begin <= at && at < memo.info.end) return &memo.info;
  }
  try {
    Memo& memo = memos[next];
    next = (next + 1) % std::size(memos);
    memo.zone = nullptr;
    memo.info = zone->get_info(at);
    memo.zone = zone;
    return &memo.info;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

int ZonedTime::OffsetSeconds() const {
  if (zone_ == nullptr) return fixed_offset_;
  date::sys_seconds at{std::chrono::seconds{FloorDiv(nanos_, kNanosPerSecond)}};
  const date::sys_info* info = InfoAt(zone_, at);
  return info ? static_cast<int>(info->offset.count()) : 0;
}

std::string ZonedTime::Abbreviation() const {
  if (zone_ != nullptr) {
    date::sys_seconds at{std::chrono::seconds{FloorDiv(nanos_, kNanosPerSecond)}};
    const date::sys_info* info = InfoAt(zone_, at);
    return info ? info->abbrev : "UTC";
  }
  if (fixed_offset_ == 0) return "UTC";
  TextBuf buf;
  PutOffset(buf, fixed_offset_, false);
  std::string out;
  buf.AppendTo(out);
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
  AppendForLog(out, t);
  return out;
}

void AppendForLog(std::string& out, const ZonedTime& t) {
  TextBuf buf;
  if (t.IsZero()) {
    PutDate(buf, Civil{}, ' ');
    buf.Put(" +0000 UTC");
    buf.AppendTo(out);
    return;
  }
  const SecondText& text = TextOfSecond(t);
  buf.Put(std::string_view(text.clock, sizeof text.clock));
  buf.Patch(10, ' ');
  PutFraction(buf, NanosOfSecond(t));
  if (buf.Fits(text.log_tail.size())) {
    buf.Put(text.log_tail);
    buf.AppendTo(out);
  } else {
    buf.AppendTo(out);
    out += text.log_tail;
  }
}

}  // namespace platform::time
