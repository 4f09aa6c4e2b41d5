#pragma once

#include <string>
#include <string_view>

namespace platform::log {

// The qualified name of a function from GCC's pretty signature, without return
// type, parameters, qualifiers or template bindings:
// "platform::Error core::MyConfig::Init(int)" -> "core::MyConfig::Init";
// lambdas read "core::Core::Init::<lambda>". Unparsable input comes back as is.
std::string TrimFunctionName(std::string_view pretty);

}  // namespace platform::log
