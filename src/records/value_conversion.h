#pragma once

#include <cstdint>
#include <string>

#include "records/period.h"
#include "records/util.h"

namespace platform::json {
class Value;
}

namespace modules {

// The indicators' variant: as core::ToString, but a float with one decimal
// ("%.1f") and the platform default integer in decimal.
std::string ToString(const platform::json::Value& value);

// Both layers share these.
using core::GetExpiration;
using core::ToFloat64;
using core::ToInt64;

}  // namespace modules
