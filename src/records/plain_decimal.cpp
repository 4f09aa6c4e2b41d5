#include "records/plain_decimal.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/parse_number.h"

namespace modules {
namespace {

// A plain decimal split at its point: the digits before and after it.
struct DecimalDigits {
  std::string_view whole;
  std::string_view fraction;
};

bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<DecimalDigits> SplitPlainDecimal(std::string_view text) {
  const std::size_t point = text.find('.');
  DecimalDigits out{text.substr(0, point),
                    point == std::string_view::npos ? std::string_view() : text.substr(point + 1)};
  if (out.whole.empty() && out.fraction.empty()) return std::nullopt;
  if (!AllDigits(out.whole) || !AllDigits(out.fraction)) return std::nullopt;
  return out;
}

// The digit at `pos` counted from the right of `digits`, 0 beyond its start.
int DigitFromRight(std::string_view digits, std::size_t pos) {
  return pos < digits.size() ? digits[digits.size() - 1 - pos] - '0' : 0;
}

}  // namespace

std::string PlainDecimal(double value) {
  char buffer[400];  // the longest fixed form of a double fits
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

std::string AddDecimalTexts(std::string_view a, std::string_view b) {
  const std::optional<DecimalDigits> x = SplitPlainDecimal(a);
  const std::optional<DecimalDigits> y = SplitPlainDecimal(b);
  if (!x || !y) {
    return PlainDecimal(platform::ParseFloat64(a).first + platform::ParseFloat64(b).first);
  }
  // Both fractions padded on the right to the longer one, then one column
  // addition from the last fractional digit to the first whole one.
  const std::size_t scale = std::max(x->fraction.size(), y->fraction.size());
  const std::size_t whole = std::max(x->whole.size(), y->whole.size());
  std::string reversed;  // the sum's digits, last first
  reversed.reserve(scale + whole + 1);
  int carry = 0;
  for (std::size_t pos = 0; pos < scale + whole; ++pos) {
    int digit = carry;
    if (pos < scale) {
      // Fraction columns: position `pos` from the right of the padded fraction.
      const std::size_t from_left = scale - 1 - pos;
      if (from_left < x->fraction.size()) digit += x->fraction[from_left] - '0';
      if (from_left < y->fraction.size()) digit += y->fraction[from_left] - '0';
    } else {
      digit += DigitFromRight(x->whole, pos - scale) + DigitFromRight(y->whole, pos - scale);
    }
    carry = digit / 10;
    reversed.push_back(static_cast<char>('0' + digit % 10));
  }
  if (carry != 0) reversed.push_back('1');

  const std::string digits(reversed.rbegin(), reversed.rend());
  const std::string_view all(digits);
  std::string_view whole_part = all.substr(0, all.size() - scale);
  std::string_view fraction = all.substr(all.size() - scale);
  whole_part.remove_prefix(std::min(whole_part.find_first_not_of('0'), whole_part.size()));
  fraction = fraction.substr(0, fraction.find_last_not_of('0') + 1);  // npos + 1 is 0
  std::string out(whole_part.empty() ? std::string_view("0") : whole_part);
  if (!fraction.empty()) {
    out.push_back('.');
    out.append(fraction);
  }
  return out;
}

}  // namespace modules
