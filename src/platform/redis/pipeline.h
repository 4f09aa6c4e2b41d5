#pragma once

#include <concepts>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/redis/reply.h"

namespace platform::redis {

// Several commands that go out together and are executed once, by
// Client::Execute: one statement of a round trip's commands, whose replies all
// come back in the order the commands were pushed. The arguments are copied
// (encoded) as they are pushed.
class Pipeline {
 public:
  // Adds one command of the given arguments: Push("EXPIRE", key, "10").
  template <typename... Args>
  requires(sizeof...(Args) > 0 && (std::convertible_to<const Args&, std::string_view> &&
                                   ...)) Pipeline& Push(const Args&... args) {
    const std::string_view list[] = {std::string_view(args)...};
    return Push(std::span<const std::string_view>(list));
  }
  Pipeline& Push(std::span<const std::string_view> args);

  std::size_t size() const { return lengths_.size(); }
  bool empty() const { return lengths_.empty(); }

  // The commands' bytes, back to back, and each command's share of them (0 for
  // a command without arguments, which is refused).
  const std::string& bytes() const { return bytes_; }
  const std::vector<std::size_t>& lengths() const { return lengths_; }

 private:
  std::string bytes_;
  std::vector<std::size_t> lengths_;
};

// The outcome of each command of a pipeline, in its order: the reply, with an
// error for a server error reply (its text) or a failure (empty reply), as
// Client::Command gives it.
using PipelineReplies = std::vector<std::pair<Reply, Error>>;

}  // namespace platform::redis
