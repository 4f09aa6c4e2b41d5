#pragma once

#include <string_view>

#include "platform/error.h"

namespace platform {

// Writes `line` to `fd` whole, in one write(2) unless the kernel takes less.
// Only the calling thread should write to `fd`, so lines never interleave. A
// closed reader costs the line (EPIPE returned), never the process.
Error WriteLine(int fd, std::string_view line);

}  // namespace platform
