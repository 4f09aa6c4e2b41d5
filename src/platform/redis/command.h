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

// Every argument of one command as AppendCommand encodes it, viewing
// `encoded`; empty when `encoded` is not one whole command.
std::vector<std::string_view> CommandArgs(std::string_view encoded);

}  // namespace platform::redis
