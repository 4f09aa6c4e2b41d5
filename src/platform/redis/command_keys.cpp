/*
 * Finds which arguments of a command are keys, from its name alone. CommandKeys asks KeyLayoutOf
 * for the layout and collects the arguments that fit it, as views of the caller's bytes. The
 * tables hold upper-case names and the caller's name is folded while comparing.
 */
#include "platform/redis/command_keys.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace platform::redis {
namespace {

bool NameIs(std::string_view name, std::string_view upper) {
  // The sizes are compared first because this form of std::equal takes no end for `upper` and
  // would read past it.
  return name.size() == upper.size() &&
         std::equal(name.begin(), name.end(), upper.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == b;
         });
}

bool NameIn(std::string_view name, std::span<const std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [name](auto n) { return NameIs(name, n); });
}

// The commands without keys this service or an operator's check sends.
constexpr std::array<std::string_view, 16> kKeyless = {
    "PING",    "INFO",    "CLUSTER", "ASKING",   "ECHO",  "TIME",   "DBSIZE", "FLUSHALL",
    "FLUSHDB", "COMMAND", "CONFIG",  "READONLY", "HELLO", "CLIENT", "AUTH",   "SELECT"};
constexpr std::array<std::string_view, 5> kEveryKey = {"MGET", "DEL", "EXISTS", "UNLINK", "TOUCH"};

}  // namespace

KeyLayout KeyLayoutOf(std::string_view name) {
  if (NameIn(name, kKeyless)) return KeyLayout::kNone;
  if (NameIn(name, kEveryKey)) return KeyLayout::kEvery;
  if (NameIs(name, "MSET")) return KeyLayout::kPairs;
  // A name in no table counts as having one key, so a new command that has none, or several, must
  // be listed above.
  return KeyLayout::kFirst;
}

std::vector<std::string_view> CommandKeys(std::span<const std::string_view> args) {
  std::vector<std::string_view> keys;
  // A name alone has no keys, and the cases below rely on args[1] being there.
  if (args.size() < 2) return keys;
  switch (KeyLayoutOf(args[0])) {
    case KeyLayout::kNone:
      break;
    case KeyLayout::kFirst:
      keys.push_back(args[1]);
      break;
    case KeyLayout::kEvery:
      keys.assign(args.begin() + 1, args.end());
      break;
    case KeyLayout::kPairs:
      // MSET a 1 b 2 takes indexes 1 and 3, giving a and b.
      for (std::size_t i = 1; i < args.size(); i += 2) keys.push_back(args[i]);
      break;
  }
  return keys;
}

}  // namespace platform::redis
