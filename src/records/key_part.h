#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace core {

// Instrument identifiers and period names come from upstream and are spelled
// into store keys (records/store_key.h), whose parts are separated by "|" and
// whose sorted set is found at the first "ts:". A part holding "|" or "ts:"
// would make a command touch another series' keys, so such records are refused
// before any key is built.

// Longest instrument identifier or period name accepted, in bytes.
inline constexpr std::size_t kMaxKeyPartBytes = 64;

// Accepts 1 to 64 bytes without "|", "ts:", whitespace or control characters
// (Unicode ones included); the error names the identifier and its fault.
platform::Error CheckInstID(std::string_view inst_id);

// Accepts at most 64 ASCII letters and digits that convert to a positive
// number of minutes; the error names the period and its fault.
platform::Error CheckPeriod(std::string_view period);

// Accepts a start (ms since the epoch, the "ts:" part of a key) from 1 to the
// latest instant the service's times hold (year 2262); the error names the start.
platform::Error CheckStart(std::int64_t start_ms);

// CheckInstID, then CheckPeriod: the parts of a series key.
platform::Error CheckKeyParts(std::string_view inst_id, std::string_view period);

}  // namespace core
