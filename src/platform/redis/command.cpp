#include "platform/redis/command.h"

#include <charconv>

namespace platform::redis {
namespace {

void AppendHeader(std::string& out, char kind, std::size_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;  // 24 digits hold any size_t
  out += kind;
  out.append(digits, end);
  out += "\r\n";
}

// A RESP array of bulk strings: every argument goes with its length, so no
// byte of it can change the command. Written here rather than through
// hiredis's formatter, whose printf-based headers cost more than the command.
template <typename Args>
void AppendArray(std::string& out, const Args& args) {
  std::size_t size = 16;
  for (const auto& arg : args) size += arg.size() + 16;
  out.reserve(out.size() + size);
  AppendHeader(out, '*', args.size());
  for (const auto& arg : args) {
    AppendHeader(out, '$', arg.size());
    out += arg;
    out += "\r\n";
  }
}

}  // namespace

void AppendCommand(std::string& out, const std::vector<std::string>& args) {
  AppendArray(out, args);
}

void AppendCommand(std::string& out, std::span<const std::string_view> args) {
  AppendArray(out, args);
}

}  // namespace platform::redis
