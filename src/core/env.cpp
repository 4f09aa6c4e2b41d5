/*
 * Wraps std::getenv so that an unset variable's null pointer never reaches callers.
 */
#include "core/env.h"

#include <cstdlib>
#include <cstring>

namespace core {

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool SwitchOn(const char* name) {
  const char* value = std::getenv(name);
  // The null test must come first: strcmp may not be given null.
  return value && std::strcmp(value, "true") == 0;
}

}  // namespace core
