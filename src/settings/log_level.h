#pragma once

#include <optional>
#include <string_view>

#include "platform/log/log.h"

namespace core {

// The threshold a name selects: debug, info, warn (or warning), error.
std::optional<platform::log::Level> ParseLogLevel(std::string_view name);

// The threshold "VORKA_LOG_LEVEL" names; debug when it is unset or empty, and
// also, with a warning naming the variable, when it names no level.
platform::log::Level LogLevelFromEnv();

}  // namespace core
