#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/redis/reply.h"

namespace platform::redis {

// The outcome of each command of a pipeline, in its order: the reply, with an
// error for a server error reply (its text) or a failure (empty reply), as
// Client::Command gives it.
using PipelineReplies = std::vector<std::pair<Reply, Error>>;

// A reply read as T, the one conversion of typed replies (a pipeline's slots
// and the client's helpers). T is one of:
//   Reply                                   as it came
//   std::int64_t                            an Integer
//   std::string                             a String or Status; Nil reads as empty
//   std::vector<std::string>                an Array's element texts
//   std::vector<std::optional<std::string>> an Array; Nil elements read as nullopt
// The command's error comes back as it is; a reply of another type is an error
// naming `command`.
template <typename T>
std::pair<T, Error> ReadReply(std::pair<Reply, Error> outcome, std::string_view command);
template <>
std::pair<Reply, Error> ReadReply<Reply>(std::pair<Reply, Error>, std::string_view);
template <>
std::pair<std::int64_t, Error> ReadReply<std::int64_t>(std::pair<Reply, Error>, std::string_view);
template <>
std::pair<std::string, Error> ReadReply<std::string>(std::pair<Reply, Error>, std::string_view);
template <>
std::pair<std::vector<std::string>, Error> ReadReply<std::vector<std::string>>(
    std::pair<Reply, Error>, std::string_view);
template <>
std::pair<std::vector<std::optional<std::string>>, Error>
    ReadReply<std::vector<std::optional<std::string>>>(std::pair<Reply, Error>, std::string_view);

// One argument of a command: text as it is, or an integer in decimal.
class CommandArg {
 public:
  CommandArg(std::string_view text) : text_(text) {}  // NOLINT: implicit by design
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) CommandArg(I number) {  // NOLINT
    const auto [end, ec] = std::to_chars(digits_, digits_ + sizeof digits_, number);
    (void)ec;  // 24 digits hold any 64-bit integer
    text_ = std::string_view(digits_, static_cast<std::size_t>(end - digits_));
  }
  CommandArg(const CommandArg&) = delete;  // text_ may point into digits_
  CommandArg& operator=(const CommandArg&) = delete;

  std::string_view text() const { return text_; }

 private:
  char digits_[24];
  std::string_view text_;
};

template <typename T>
concept CommandArgument = std::convertible_to<const T&, std::string_view> ||
    (std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>);

// Where the reply of one command of a pipeline is, and the type it is read as.
template <typename T>
class Slot {
 public:
  // The reply read as T (ReadReply), taken out of `replies`, the executed
  // pipeline's: once. An error when `replies` holds no reply at its place.
  std::pair<T, Error> Take(PipelineReplies& replies) const {
    if (index_ >= replies.size()) {
      return {T{}, Error("redis: no reply to " + command_ + " in the pipeline's replies")};
    }
    return ReadReply<T>(std::move(replies[index_]), command_);
  }

 private:
  friend class Pipeline;
  Slot(std::size_t index, std::string_view command) : index_(index), command_(command) {}

  std::size_t index_;
  std::string command_;
};

// Several commands that go out together and are executed once, by
// Client::Execute: one statement of a round trip's commands, whose replies all
// come back in the order the commands were pushed. The arguments are copied
// (encoded) as they are pushed; integers are written in decimal.
class Pipeline {
 public:
  // Adds a command whose reply is read through the returned slot:
  //   Slot<std::int64_t> removed = pipeline.Add<std::int64_t>("ZREMRANGEBYSCORE", set, 0, cut);
  template <typename T, typename... Args>
  requires(sizeof...(Args) > 0 && (CommandArgument<Args> && ...)) Slot<T> Add(const Args&... args) {
    const std::size_t index = size();
    const CommandArg list[] = {CommandArg(args)...};
    PushArgs(list);
    return Slot<T>(index, list[0].text());
  }

  // Adds a command whose reply is not read, or read from the replies by
  // position: Push("EXPIRE", key, 10).
  template <typename... Args>
  requires(sizeof...(Args) > 0 &&
           (CommandArgument<Args> && ...)) Pipeline& Push(const Args&... args) {
    const CommandArg list[] = {CommandArg(args)...};
    PushArgs(list);
    return *this;
  }
  Pipeline& Push(std::span<const std::string_view> args);

  std::size_t size() const { return lengths_.size(); }
  bool empty() const { return lengths_.empty(); }

  // The commands' bytes, back to back, and each command's share of them (0 for
  // a command without arguments, which is refused).
  const std::string& bytes() const { return bytes_; }
  const std::vector<std::size_t>& lengths() const { return lengths_; }

 private:
  template <std::size_t N>
  void PushArgs(const CommandArg (&list)[N]) {
    std::string_view views[N];
    for (std::size_t i = 0; i < N; ++i) views[i] = list[i].text();
    Push(std::span<const std::string_view>(views));
  }

  std::string bytes_;
  std::vector<std::size_t> lengths_;
};

}  // namespace platform::redis
