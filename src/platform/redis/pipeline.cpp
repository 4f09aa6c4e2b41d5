#include "platform/redis/pipeline.h"

#include "platform/redis/command.h"

namespace platform::redis {

Pipeline& Pipeline::Push(std::span<const std::string_view> args) {
  const std::size_t before = bytes_.size();
  // No bytes for no arguments: Execute refuses such a command, which the
  // server would not answer.
  if (!args.empty()) AppendCommand(bytes_, args);
  lengths_.push_back(bytes_.size() - before);
  return *this;
}

}  // namespace platform::redis
