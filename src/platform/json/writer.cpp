/*
 * Builds JSON text by appending to the caller's string, leaving what it already holds in place.
 * AppendValue walks a Value recursively and hands each leaf to the appender for its kind, which
 * can also be called directly. Commas, colons and brackets come from AppendValue, so code that
 * calls the other appenders itself must add its own.
 */
#include "platform/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/json/value.h"
#include "platform/plain_ascii.h"
#include "platform/time/time.h"

namespace platform::json {
namespace {

// Length of the valid UTF-8 sequence starting at p (at most n bytes), or 0.
std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t n) {
  unsigned char c = p[0];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only start overlong forms, and 80 to BF only continue a sequence, so none of
  // them is accepted as a first byte.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  // The length is tested first, so a sequence cut off by the end of the text is not read past it.
  // The surrogate ED A0 80 fails here, since A0 is above the limit 9F.
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return len;
}

// Bytes that AppendString copies as they are (printable ASCII other than
// the quote and the backslash).
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = PlainAsciiPrefix(text.data(), n);
  if (i == n) {
    // Nothing to escape, as nearly always: the whole string in one append.
    char buf[64];
    if (n + 2 <= sizeof buf) {
      buf[0] = '"';
      std::memcpy(buf + 1, text.data(), n);
      buf[n + 1] = '"';
      out.append(buf, n + 2);
    } else {
      out += '"';
      out.append(text);
      out += '"';
    }
    return;
  }
  out += '"';
  // It starts at 0, not at i: the plain prefix already skipped is copied with the first run.
  std::size_t run = 0;  // start of the bytes not yet copied
  while (i < n) {
    unsigned char c = p[i];
    // DEL is plain in this table although PlainAsciiPrefix may stop at it, so c is stepped over
    // before the prefix is asked again.
    if (kPlain[c]) {
      ++i;
      i += PlainAsciiPrefix(text.data() + i, n - i);
      continue;
    }
    if (c >= 0x80) {
      if (std::size_t len = Utf8SequenceLength(p + i, n - i)) {
        i += len;
        continue;
      }
    }
    // For a"b this copies a, the switch writes the escaped quote, and run becomes 2, so b goes out
    // with the final append.
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, sizeof esc);
        } else {
          // Reached only for a byte that starts no valid UTF-8 sequence. One byte is replaced at a
          // time, so E2 82 at the end of the text gives two replacements.
          out += "\\ufffd";
        }
    }
    run = ++i;
  }
  out.append(text.data() + run, n - run);
  out += '"';
}

void AppendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    AppendNull(out);
    return;
  }
  char buf[32];
  double magnitude = std::fabs(value);
  // Zero is excluded, or it would count as below 1e-6 and come out in exponent form.
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  (void)ec;  // 32 bytes hold any shortest form in both notations used here
  if (exponent) {
    // "1e-07" -> "1e-7": drop leading zeros of the exponent.
    char* e = static_cast<char*>(std::memchr(buf, 'e', end - buf));
    char* digits = e + 2;  // past the sign
    char* first = digits;
    while (first + 1 < end && *first == '0') ++first;
    // 1e-07 loses one zero and end moves back by one; 1e-10 and 1e+21 have none to lose.
    if (first != digits) {
      std::memmove(digits, first, end - first);
      end -= first - digits;
    }
  }
  out.append(buf, end);
}

void AppendInt(std::string& out, std::int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

void AppendBool(std::string& out, bool value) { out += value ? "true" : "false"; }

void AppendNull(std::string& out) { out += "null"; }

void AppendTime(std::string& out, const time::ZonedTime& t) {
  out += '"';
  time::AppendRfc3339Nano(out, t);
  out += '"';
}

void AppendValue(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      AppendNull(out);
      break;
    case Value::Kind::Bool:
      AppendBool(out, *value.if_bool());
      break;
    case Value::Kind::String:
      AppendString(out, *value.if_string());
      break;
    case Value::Kind::Float64:
      AppendDouble(out, *value.if_float64());
      break;
    case Value::Kind::Int64:
      AppendInt(out, *value.if_int64());
      break;
    case Value::Kind::Int:
      AppendInt(out, *value.if_int());
      break;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& element : *value.if_array()) {
        if (!first) out += ',';
        first = false;
        // The recursion goes as deep as the value is nested, using stack at each level.
        AppendValue(out, element);
      }
      out += ']';
      break;
    }
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      // Members go out in stored order, and a repeated key is written again, not merged.
      for (const auto& [key, member] : *value.if_object()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, key);
        out += ':';
        AppendValue(out, member);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace platform::json
