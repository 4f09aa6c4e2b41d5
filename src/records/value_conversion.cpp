#include "records/value_conversion.h"

#include <cstdio>

#include "platform/json/value.h"

namespace modules {

using platform::json::Value;

std::string ToString(const Value& value) {
  if (const double* d = value.if_float64()) {
    char buf[512];  // "%.1f" of DBL_MAX is 311 characters
    std::snprintf(buf, sizeof buf, "%.1f", *d);
    return buf;
  }
  if (const int* i = value.if_int()) return std::to_string(*i);
  // Text and 64-bit integers read as in the core library.
  return core::ToString(value);
}

}  // namespace modules
