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

// The first argument (the command's name) of one command as AppendCommand
// encodes it; empty when `encoded` does not begin with one.
std::string_view CommandName(std::string_view encoded);

}  // namespace platform::redis
