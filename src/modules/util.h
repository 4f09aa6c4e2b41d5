#pragma once

#include <cstdint>
#include <string>

#include "core/period.h"
#include "core/util.h"

namespace platform::json {
class Value;
}

namespace modules {

// The indicators' variant: as core::ToString, but a float with one decimal
// ("%.1f") and the platform default integer in decimal.
std::string ToString(const platform::json::Value& value);

// Text parsed as a 64-bit float (0 on a syntax error, plus or minus infinity on
// overflow); a float as itself; an integer as a float; every other kind 0.
double ToFloat64(const platform::json::Value& value);

// Both layers share these.
using core::GetExpiration;
using core::ToInt64;

}  // namespace modules
