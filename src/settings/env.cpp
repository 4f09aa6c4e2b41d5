/*
 * Reads environment variables as text, switches and bounded numbers. The two number readers go
 * through GetEnv, so unset and empty look alike to them and give the fallback silently, while a
 * bad value gives it with a warning.
 */
#include "settings/env.h"

#include <cstdlib>
#include <cstring>

#include "platform/log/log.h"
#include "platform/parse_number.h"

namespace core {

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  return value ? value : "";
}

bool SwitchOn(const char* name) {
  const char* value = std::getenv(name);
  // Case counts: "TRUE" and "1" leave the switch off.
  return value && std::strcmp(value, "true") == 0;
}

std::uint64_t GetEnvCount(const char* name, std::uint64_t fallback, std::uint64_t min,
                          std::uint64_t max) {
  const std::string text = GetEnv(name);
  if (text.empty()) return fallback;
  const auto [value, err] = platform::ParseInt64(text);
  // The sign is tested before the casts: -1 would turn into the largest unsigned value and could
  // pass the minimum.
  if (!err.ok() || value < 0 || static_cast<std::uint64_t>(value) < min ||
      static_cast<std::uint64_t>(value) > max) {
    platform::log::Warn(name, "=", text, " is not a whole number from ", min, " to ", max,
                        "; using ", fallback);
    return fallback;
  }
  return static_cast<std::uint64_t>(value);
}

std::int64_t GetEnvPositive(const char* name, std::int64_t fallback) {
  const std::string text = GetEnv(name);
  if (text.empty()) return fallback;
  auto [value, err] = platform::ParseInt64(text);
  if (!err.ok() || value <= 0) {
    platform::log::Warn(name, "=", text, " is not a positive number; using ", fallback);
    return fallback;
  }
  return value;
}

}  // namespace core
