#pragma once

#include <cstdint>
#include <string_view>

namespace platform::redis {

// A Redis Cluster divides its keys over this many slots.
inline constexpr std::uint16_t kHashSlots = 16384;

// The slot of `key` as a cluster computes it: CRC16 (XMODEM) of the key modulo
// kHashSlots, or of its hash tag alone, the text between the first '{' and
// the next '}' when that is not empty.
std::uint16_t HashSlot(std::string_view key);

}  // namespace platform::redis
