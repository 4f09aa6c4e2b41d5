#pragma once

#include <string>

namespace core {

// The value of an environment variable; empty when unset.
std::string GetEnv(const char* name);

// A feature switch is on only when its variable is exactly "true"; read at each call.
bool SwitchOn(const char* name);

}  // namespace core
