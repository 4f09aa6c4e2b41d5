#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::time {
class ZonedTime;
}

namespace platform::json {

class Value;

// Appenders for JSON text; each appends one complete JSON value to `out`.

// A JSON string: quotes, backslashes and control characters escaped, UTF-8
// kept as is (<, > and & too); a byte that is not part of valid UTF-8 is
// written as U+FFFD so the output is always valid JSON.
void AppendString(std::string& out, std::string_view text);

// The shortest text that reads back as the same double: plain notation
// (integral values without ".0") unless 0 < |x| < 1e-6 or |x| >= 1e21, then
// exponent form without leading exponent zeros (1e-7, 1e+21). JSON has no NaN
// or infinity: those are written as null.
void AppendDouble(std::string& out, double value);
void AppendInt(std::string& out, std::int64_t value);
void AppendBool(std::string& out, bool value);
void AppendNull(std::string& out);

// RFC 3339 in a JSON string, trailing fractional zeros dropped.
void AppendTime(std::string& out, const time::ZonedTime& t);

// A dynamic value: Int64 and Int as integers, Float64 as AppendDouble.
void AppendValue(std::string& out, const Value& value);

}  // namespace platform::json
