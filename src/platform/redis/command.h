#pragma once

#include <string>
#include <vector>

namespace platform::redis {

// Appends `args` to `out` as one RESP array of bulk strings (binary safe;
// arguments are never interpolated into command text).
void AppendCommand(std::string& out, const std::vector<std::string>& args);

}  // namespace platform::redis
