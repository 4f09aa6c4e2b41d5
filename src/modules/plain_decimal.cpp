#include "modules/plain_decimal.h"

#include <charconv>

namespace modules {

std::string PlainDecimal(double value) {
  char buffer[400];  // the longest fixed form of a double fits
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

}  // namespace modules
