#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace platform::redis {

// Where a command's keys are among its arguments, which is what a cluster
// routes it by.
enum class KeyLayout {
  kNone,   // no key (PING, INFO, CLUSTER ...): any node answers
  kFirst,  // the first argument after the name (GET, SET, ZADD ...)
  kEvery,  // every argument after the name (MGET, DEL, EXISTS, UNLINK, TOUCH)
  kPairs,  // every other one from the first, each followed by its value (MSET)
};

// The layout of the command named `name` (any case).
KeyLayout KeyLayoutOf(std::string_view name);

// The keys of `args` (the name first), in their order.
std::vector<std::string_view> CommandKeys(std::span<const std::string_view> args);

}  // namespace platform::redis
