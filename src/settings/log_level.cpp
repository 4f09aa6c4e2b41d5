/*
 * Turns the text of VORKA_LOG_LEVEL into a logging threshold. LogLevelFromEnv supplies the default
 * and the warning, while ParseLogLevel only reports whether a name is known.
 */
#include "settings/log_level.h"

#include <string>

#include "settings/env.h"

namespace core {

namespace log = platform::log;

// Names match exactly, in lower case: "DEBUG" or " info" gives nullopt, which LogLevelFromEnv
// answers with a warning and debug.
std::optional<log::Level> ParseLogLevel(std::string_view name) {
  if (name == "debug") return log::Level::Debug;
  if (name == "info") return log::Level::Info;
  if (name == "warn" || name == "warning") return log::Level::Warning;
  if (name == "error") return log::Level::Error;
  return std::nullopt;
}

log::Level LogLevelFromEnv() {
  constexpr log::Level kDefault = log::Level::Debug;
  const std::string text = GetEnv("VORKA_LOG_LEVEL");
  if (text.empty()) return kDefault;
  if (const std::optional<log::Level> level = ParseLogLevel(text)) return *level;
  log::Warn("VORKA_LOG_LEVEL=", text, " is not one of debug, info, warn, error; using debug");
  return kDefault;
}

}  // namespace core
