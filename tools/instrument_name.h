#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tools {

// The bench's instruments: BENCH-0001-USDT for i = 0, and on.
inline std::string InstrumentName(std::int64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "BENCH-%04lld-USDT", static_cast<long long>(i + 1));
  return buf;
}

}  // namespace tools
