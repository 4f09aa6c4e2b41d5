#include "modules/util.h"

#include <cstdio>

#include "platform/json/value.h"
#include "platform/parse_number.h"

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

double ToFloat64(const Value& value) {
  if (const std::string* s = value.if_string()) return platform::ParseFloat64(*s).first;
  if (const double* d = value.if_float64()) return *d;
  // Integers convert to their value; reading them as 0 would silently zero
  // prices built in code.
  if (const std::int64_t* i = value.if_int64()) return static_cast<double>(*i);
  if (const int* i = value.if_int()) return *i;
  return 0;
}

}  // namespace modules
