#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/time/time.h"

namespace platform::json {
class Value;
}

namespace core {

// The first 23 lower-case hex characters of the SHA-256 of `text`; record ids
// for the log collector.
std::string HashString(std::string_view text);

// `ms` since the Unix epoch as a time in "Asia/Shanghai". When the zone is
// missing from the tz database, logs it and returns the time in the local zone
// together with the lookup error.
std::pair<platform::time::ZonedTime, platform::Error> Int64ToTime(std::int64_t ms);

// `length` letters drawn from A-Z and a-z (empty for length <= 0); not for secrets.
std::string GetRandomString(int length);

// Text as itself, a float as "%f", a 64-bit integer in lower-case hex with a
// leading minus; every other kind (the default integer too) the empty text.
// Record digests depend on these forms.
std::string ToString(const platform::json::Value& value);

// Text parsed as a base-10 integer (0 on a syntax error, the nearest limit on
// overflow); a float truncated toward zero (NaN 0, out of range clamped); an
// integer as itself; every other kind 0.
std::int64_t ToInt64(const platform::json::Value& value);

// Text parsed as a 64-bit float (0 on a syntax error, plus or minus infinity on
// overflow); a float as itself; an integer as a float; every other kind 0.
double ToFloat64(const platform::json::Value& value);

// A float truncated toward zero: NaN gives 0, values beyond the 64-bit range the
// nearest limit.
std::int64_t TruncateToInt64(double value);

}  // namespace core
