#pragma once

// The tools' flag values: a number within bounds, or a message naming the flag.

#include <cstdint>
#include <iostream>
#include <string_view>

#include "platform/parse_number.h"

namespace tools {

inline bool IntegerFlag(std::string_view name, std::string_view value, std::int64_t min,
                        std::int64_t max, std::int64_t& out) {
  auto [v, err] = platform::ParseInt64(value);
  if (!err.ok() || v < min || v > max) {
    std::cerr << "bad value for " << name << ": " << value << "\n";
    return false;
  }
  out = v;
  return true;
}

inline bool NumberFlag(std::string_view name, std::string_view value, double min, double& out) {
  auto [v, err] = platform::ParseFloat64(value);
  if (!err.ok() || !(v >= min)) {
    std::cerr << "bad value for " << name << ": " << value << "\n";
    return false;
  }
  out = v;
  return true;
}

}  // namespace tools
