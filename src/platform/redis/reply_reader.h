#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/redis/reply.h"

struct redisReader;

namespace platform::redis {

// Incremental RESP parser (hiredis's reader) that builds Reply values directly.
// One per connection: bytes go in as they arrive, whole replies come out.
class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(ReplyReader&& other) noexcept;
  ReplyReader& operator=(ReplyReader&& other) noexcept;
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Appends bytes received from the server.
  Error Feed(std::string_view bytes);
  // The next complete reply, or nullopt while more bytes are needed. An error
  // means the stream is malformed; the reader stays failed until Reset().
  std::pair<std::optional<Reply>, Error> Next();
  // Forgets buffered bytes and any error, as for a new connection.
  void Reset();

 private:
  redisReader* reader_;
};

}  // namespace platform::redis
