#include "platform/log/line.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/plain_ascii.h"

namespace platform::log {
namespace {

constexpr std::array<std::string_view, 6> kNames = {"panic",   "fatal", "error",
                                                    "warning", "info",  "debug"};
constexpr std::array<std::string_view, 6> kUpperNames = {"PANIC",   "FATAL", "ERROR",
                                                         "WARNING", "INFO",  "DEBUG"};

std::size_t LevelIndex(Level level) {
  auto i = static_cast<std::size_t>(level);
  return i < kNames.size() ? i : kNames.size() - 1;
}

bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

constexpr char kHex[] = "0123456789abcdef";

// Writes "\\uNNNN" for a code point of the Basic Multilingual Plane at w and
// moves w past it.
void WriteUnicodeEscape(char*& w, char32_t cp) {
  *w++ = '\\';
  *w++ = 'u';
  for (int shift = 12; shift >= 0; shift -= 4) *w++ = kHex[(cp >> shift) & 0xf];
}

// U+FFFD, which stands for a byte that is not part of any UTF-8 character.
constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// Length of the well-formed UTF-8 sequence at s[i] (2 to 4), or 0 when it is not
// one (stray continuation, overlong form, surrogate, beyond U+10FFFF, truncated).
std::size_t Utf8Length(std::string_view s, std::size_t i, char32_t* cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xc0) == 0x80; };
  unsigned char c = b(0);
  if (c >= 0xc2 && c <= 0xdf && cont(1)) {
    *cp = (char32_t(c & 0x1f) << 6) | (b(1) & 0x3f);
    return 2;
  }
  if (c >= 0xe0 && c <= 0xef && cont(1) && cont(2)) {
    *cp = (char32_t(c & 0x0f) << 12) | (char32_t(b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    if (*cp < 0x800 || (*cp >= 0xd800 && *cp <= 0xdfff)) return 0;
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    *cp = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3f) << 12) |
          (char32_t(b(2) & 0x3f) << 6) | (b(3) & 0x3f);
    if (*cp < 0x10000 || *cp > 0x10ffff) return 0;
    return 4;
  }
  return 0;
}

// Code points that are valid but would garble or hide text in a line: C1
// controls, line and paragraph separators, the byte-order mark.
bool IsInvisible(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff;
}

// The longest escape of one input byte: "\\u00NN" for a control. An invisible
// character's "\\uNNNN" covers two or three bytes, U+FFFD one.
constexpr std::size_t kMaxEscapePerByte = 6;

// Writes the escape for the byte or invisible character at s[i] at w and moves
// w past it; returns how many bytes of s it covered. The escapes are the ones
// JSON strings have, which is what logfmt parsers decode: a control byte
// becomes "\\u00NN" unless it has a short form there, and a byte that is not
// UTF-8 becomes U+FFFD, as those parsers would read it.
std::size_t WriteEscape(char*& w, std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c >= 0x80) {
    char32_t cp = 0;
    std::size_t n = Utf8Length(s, i, &cp);
    if (n == 0) {
      std::memcpy(w, kReplacement.data(), kReplacement.size());
      w += kReplacement.size();
      return 1;
    }
    WriteUnicodeEscape(w, cp);
    return n;
  }
  char short_form = 0;
  switch (c) {
    case '"':
      short_form = '"';
      break;
    case '\\':
      short_form = '\\';
      break;
    case '\n':
      short_form = 'n';
      break;
    case '\t':
      short_form = 't';
      break;
    case '\r':
      short_form = 'r';
      break;
    case '\b':
      short_form = 'b';
      break;
    case '\f':
      short_form = 'f';
      break;
    default:
      WriteUnicodeEscape(w, c);  // the other controls and DEL
      return 1;
  }
  *w++ = '\\';
  *w++ = short_form;
  return 1;
}

// Quoting text that is mostly quotes and short runs (JSON, say) is mostly
// bookkeeping: the escapes are written straight into room made beforehand, a
// slice of the input at a time so that a huge message needs no huge room.
void AppendQuoted(std::string& out, std::string_view s) {
  constexpr std::size_t kSlice = 4096;
  std::size_t at = out.size();
  out.resize(at + 1);
  out[at++] = '"';
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t slice_end = std::min(s.size(), i + kSlice);
    // A character begun before slice_end may take up to three bytes more.
    out.resize(at + (slice_end - i + 3) * kMaxEscapePerByte);
    char* const begin = out.data() + at;
    char* w = begin;
    while (i < slice_end) {
      const std::size_t run = PlainAsciiPrefix(s.data() + i, slice_end - i);
      std::memcpy(w, s.data() + i, run);
      w += run;
      i += run;
      if (i == slice_end) break;
      if (static_cast<unsigned char>(s[i]) >= 0x80) {
        char32_t cp = 0;
        const std::size_t n = Utf8Length(s, i, &cp);
        if (n != 0 && !IsInvisible(cp)) {
          std::memcpy(w, s.data() + i, n);
          w += n;
          i += n;
          continue;
        }
      }
      i += WriteEscape(w, s, i);
    }
    at += static_cast<std::size_t>(w - begin);
  }
  out.resize(at + 1);
  out[at] = '"';
}

void AppendTwoDigits(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

std::string_view LevelName(Level level) { return kNames[LevelIndex(level)]; }

void AppendMessageField(std::string& out, std::string_view message) {
  bool bare = !message.empty();
  for (char c : message) {
    if (!IsBareChar(static_cast<unsigned char>(c))) {
      bare = false;
      break;
    }
  }
  if (bare) {
    out.append(message);
  } else {
    AppendQuoted(out, message);
  }
}

void AppendLine(std::string& out, LineStyle style, Level level, std::string_view time_text,
                std::string_view message) {
  if (style == LineStyle::Terminal) {
    out.append(kUpperNames[LevelIndex(level)]);
    out += '[';
    out.append(time_text);
    out += "] ";
    out.append(message);
  } else {
    out += "time=\"";
    out.append(time_text);
    out += "\" level=";
    out.append(LevelName(level));
    out += " msg=";
    AppendMessageField(out, message);
  }
  out += '\n';
}

std::string FormatLineTime(std::int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) gmtime_r(&t, &tm);
  char date[80];
  std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = date;
  long offset_minutes = tm.tm_gmtoff / 60;
  if (offset_minutes == 0) {
    out += 'Z';
    return out;
  }
  out += offset_minutes < 0 ? '-' : '+';
  offset_minutes = std::labs(offset_minutes);
  AppendTwoDigits(out, static_cast<int>(offset_minutes / 60));
  out += ':';
  AppendTwoDigits(out, static_cast<int>(offset_minutes % 60));
  return out;
}

}  // namespace platform::log
