#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace platform {

// Parses a whole text as a base-10 integer with an optional sign. On a syntax
// error returns 0 and an error; on overflow the nearest 64-bit limit and an error.
std::pair<std::int64_t, Error> ParseInt64(std::string_view text);

// Parses a whole text as a 64-bit float (decimal or exponent form, optional
// sign, "inf"/"nan" accepted). On a syntax error 0 and an error; on overflow
// plus or minus infinity and an error.
std::pair<double, Error> ParseFloat64(std::string_view text);

}  // namespace platform
