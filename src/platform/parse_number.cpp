/*
 * Turns text into numbers, reporting failure as an Error paired with the value. The integer parser
 * checks the syntax first and then accumulates the digits by hand; the float parser relies on
 * std::from_chars and asks strtod only when the result is out of range. Both keep the original
 * text, sign included, for the error message.
 */
#include "platform/parse_number.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace platform {
namespace {

Error SyntaxError(std::string_view func, std::string_view text) {
  return Error(std::string(func) + ": parsing \"" + std::string(text) + "\": invalid syntax");
}

Error RangeError(std::string_view func, std::string_view text) {
  return Error(std::string(func) + ": parsing \"" + std::string(text) + "\": value out of range");
}

}  // namespace

std::pair<std::int64_t, Error> ParseInt64(std::string_view text) {
  constexpr std::string_view kFunc = "ParseInt";
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {0, SyntaxError(kFunc, text)};
  // A separate pass, so that a stray character after too many digits gives a syntax error, not a
  // range error.
  for (char c : digits) {
    if (c < '0' || c > '9') return {0, SyntaxError(kFunc, text)};
  }
  // Accumulate as a negative number: its range is one larger than the positive one.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : digits) {
    const int digit = c - '0';
    // Tested before the multiply, which could overflow: at -922337203685477580 a digit 8 passes
    // and gives exactly kMin, a 9 fails.
    if (value < (kMin + digit) / 10) return {negative ? kMin : kMax, RangeError(kFunc, text)};
    value = value * 10 - digit;
  }
  if (negative) return {value, Error()};
  // Reached by 9223372036854775808 without a minus: negating kMin would overflow.
  if (value == kMin) return {kMax, RangeError(kFunc, text)};
  return {-value, Error()};
}

std::pair<double, Error> ParseFloat64(std::string_view text) {
  constexpr std::string_view kFunc = "ParseFloat";
  std::string_view body = text;
  // from_chars takes no leading '+'.
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    // Without this check "+-5" would read as -5.
    if (!body.empty() && body.front() == '-') return {0, SyntaxError(kFunc, text)};
  }
  if (body.empty()) return {0, SyntaxError(kFunc, text)};
  double value = 0;
  const char* end = body.data() + body.size();
  auto [ptr, ec] = std::from_chars(body.data(), end, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value unset on overflow; strtod tells which way it went.
    const double approx = std::strtod(std::string(body).c_str(), nullptr);
    if (std::isinf(approx)) return {approx, RangeError(kFunc, text)};
    return {approx, Error()};  // underflow to zero or a denormal: a usable value
  }
  // Stopping before the end, as on "1.5x", is a syntax error too.
  if (ec != std::errc() || ptr != end) return {0, SyntaxError(kFunc, text)};
  return {value, Error()};
}

}  // namespace platform
