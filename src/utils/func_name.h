#pragma once

#include <source_location>
#include <string>

namespace utils {

// The qualified name of the calling function, e.g. "core::Core::Init", for the
// front of log lines.
std::string GetFuncName(std::source_location loc = std::source_location::current());

}  // namespace utils
