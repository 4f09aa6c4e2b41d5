/*
 * Converts replies to typed results and encodes a pipeline's commands into one byte string. The
 * ReadReply specialisations for types other than Reply pass an existing error through first, then
 * check the reply's type and move its content out of their own copy of the outcome. Push records
 * one length per command, so a command's position is also its place in the replies.
 */
#include "platform/redis/pipeline.h"

#include "platform/redis/command.h"

namespace platform::redis {
namespace {

const char* TypeName(Reply::Type type) {
  switch (type) {
    case Reply::Type::Nil:
      return "nil";
    case Reply::Type::Status:
      return "status";
    case Reply::Type::Error:
      return "error";
    case Reply::Type::Integer:
      return "integer";
    case Reply::Type::String:
      return "string";
    case Reply::Type::Array:
      return "array";
  }
  return "unknown";
}

Error Unexpected(const Reply& reply, std::string_view command) {
  return Error(std::string("redis: unexpected ") + TypeName(reply.type) + " reply to " +
               std::string(command));
}

}  // namespace

// No type check here: a server error comes back with both its Reply and its Error.
template <>
std::pair<Reply, Error> ReadReply<Reply>(std::pair<Reply, Error> outcome,
                                         std::string_view /*command*/) {
  return outcome;
}

template <>
std::pair<std::int64_t, Error> ReadReply<std::int64_t>(std::pair<Reply, Error> outcome,
                                                       std::string_view command) {
  auto& [reply, err] = outcome;
  // Zero is also a valid integer reply, so callers tell a failure by the Error, not by the value.
  if (!err.ok()) return {0, std::move(err)};
  if (reply.type != Reply::Type::Integer) return {0, Unexpected(reply, command)};
  return {reply.integer, Error()};
}

template <>
std::pair<std::string, Error> ReadReply<std::string>(std::pair<Reply, Error> outcome,
                                                     std::string_view command) {
  auto& [reply, err] = outcome;
  if (!err.ok()) return {std::string(), std::move(err)};
  switch (reply.type) {
    // A missing value and an empty string look the same here; the vector of optionals keeps them
    // apart for array elements.
    case Reply::Type::Nil:
      return {std::string(), Error()};
    case Reply::Type::String:
    case Reply::Type::Status:
      return {std::move(reply.str), Error()};
    default:
      return {std::string(), Unexpected(reply, command)};
  }
}

template <>
std::pair<std::vector<std::string>, Error> ReadReply<std::vector<std::string>>(
    std::pair<Reply, Error> outcome, std::string_view command) {
  auto& [reply, err] = outcome;
  std::vector<std::string> texts;
  if (!err.ok()) return {std::move(texts), std::move(err)};
  if (reply.type != Reply::Type::Array) return {std::move(texts), Unexpected(reply, command)};
  texts.reserve(reply.elements.size());
  // Only `str` is taken, whatever the element's type, so text i still belongs to element i.
  for (auto& element : reply.elements) texts.push_back(std::move(element.str));
  return {std::move(texts), Error()};
}

template <>
std::pair<std::vector<std::optional<std::string>>, Error>
ReadReply<std::vector<std::optional<std::string>>>(std::pair<Reply, Error> outcome,
                                                   std::string_view command) {
  auto& [reply, err] = outcome;
  std::vector<std::optional<std::string>> values;
  if (!err.ok()) return {std::move(values), std::move(err)};
  if (reply.type != Reply::Type::Array) return {std::move(values), Unexpected(reply, command)};
  values.reserve(reply.elements.size());
  for (auto& element : reply.elements) {
    // Nil keeps its place: elements "a", Nil, "b" give three values, the middle one nullopt.
    if (element.type == Reply::Type::Nil) {
      values.emplace_back(std::nullopt);
    } else {
      values.emplace_back(std::move(element.str));
    }
  }
  return {std::move(values), Error()};
}

Pipeline& Pipeline::Push(std::span<const std::string_view> args) {
  const std::size_t before = bytes_.size();
  // No bytes for no arguments: Execute refuses such a command, which the
  // server would not answer.
  if (!args.empty()) AppendCommand(bytes_, args);
  // Recorded even when nothing was encoded, so that lengths stay aligned with slot indexes: with
  // lengths 30, 0 and 25, the third command has index 2 and starts at byte 30.
  lengths_.push_back(bytes_.size() - before);
  return *this;
}

}  // namespace platform::redis
