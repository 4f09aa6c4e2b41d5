#pragma once

#include <cstdint>
#include <string>

namespace core {

// The value of an environment variable; empty when unset.
std::string GetEnv(const char* name);

// A feature switch is on only when its variable is exactly "true"; read at each call.
bool SwitchOn(const char* name);

// A whole number from `min` to `max`: `fallback` when the variable is unset or
// empty, and also, with a warning naming the variable, when it holds anything else.
std::uint64_t GetEnvCount(const char* name, std::uint64_t fallback, std::uint64_t min,
                          std::uint64_t max);

// A positive whole number: `fallback` when the variable is unset or empty,
// and also, with a warning naming the variable, when it holds anything else.
std::int64_t GetEnvPositive(const char* name, std::int64_t fallback);

}  // namespace core
