/*
 * Turns an argument list into RESP bytes and reads such bytes back. Both AppendCommand overloads
 * go through AppendArray, which adds to the end of the buffer, so several commands can be queued
 * in one string. CommandName and CommandArgs parse the same layout without copying, so the views
 * they return last only as long as the encoded bytes.
 */
#include "platform/redis/command.h"

#include <algorithm>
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
  // 16 bytes an argument cover "$", a length of up to 11 digits and two CRLFs. GET k reserves 16 +
  // 19 + 17 = 52 bytes and uses 20.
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

std::string_view CommandName(std::string_view encoded) {
  // "*{n}\r\n${length}\r\n{name}\r\n..."
  const auto header_end = encoded.find("\r\n");
  if (encoded.empty() || encoded[0] != '*' || header_end == std::string_view::npos) return {};
  std::string_view rest = encoded.substr(header_end + 2);
  const auto length_end = rest.find("\r\n");
  if (rest.empty() || rest[0] != '$' || length_end == std::string_view::npos) return {};
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(rest.data() + 1, rest.data() + length_end, length);
  // The digits must run right up to the CRLF, so "$3x" is refused rather than read as 3.
  if (ec != std::errc() || end != rest.data() + length_end) return {};
  rest.remove_prefix(length_end + 2);
  // A name cut short gives what is there: "$3\r\nGE" yields "GE".
  return rest.substr(0, std::min(length, rest.size()));
}

std::vector<std::string_view> CommandArgs(std::string_view encoded) {
  // "*{n}\r\n" then n times "${length}\r\n{bytes}\r\n"
  const auto read_header = [&encoded](char kind, std::size_t& value) {
    const auto end = encoded.find("\r\n");
    if (encoded.empty() || encoded[0] != kind || end == std::string_view::npos) return false;
    const auto [last, ec] = std::from_chars(encoded.data() + 1, encoded.data() + end, value);
    encoded.remove_prefix(end + 2);
    // The prefix is already gone, so data() - 2 is where the header's CRLF began, and the number
    // must end exactly there.
    return ec == std::errc() && last == encoded.data() - 2;
  };
  std::size_t count = 0;
  if (!read_header('*', count)) return {};
  std::vector<std::string_view> args;
  args.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t length = 0;
    if (!read_header('$', length) || encoded.size() < length + 2) return {};
    args.push_back(encoded.substr(0, length));
    encoded.remove_prefix(length + 2);
  }
  // Bytes left over mean more than one command, which CommandName would accept.
  if (!encoded.empty()) return {};
  return args;
}

}  // namespace platform::redis
