#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::redis {

// Appends `args` to `out` as one RESP array of bulk strings (binary safe;
// arguments are never interpolated into command text).
void AppendCommand(std::string& out, const std::vector<std::string>& args);
void AppendCommand(std::string& out, std::span<const std::string_view> args);

}  // namespace platform::redis
