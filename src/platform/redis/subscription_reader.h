#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/error.h"
#include "platform/redis/reply.h"
#include "platform/redis/reply_reader.h"

namespace platform::redis {

// One published message. A payload longer than the reader's limit is
// refused: `payload` then holds only its first SubscriptionReader::kKeptOfRefused bytes.
struct Message {
  std::string channel;
  std::string payload;
  std::size_t size = 0;  // bytes of the payload as published
  bool refused = false;

  friend bool operator==(const Message&, const Message&) = default;
};

// Splits the bytes a server sends on a subscribed connection into messages
// and other replies (handshake answers, confirmations, PONGs, errors), one at
// a time, never taking bytes of the next one. A message whose payload passes
// `max_payload` is counted as its bytes stream past and only its head kept,
// so a huge publish holds no more memory than a small one; any other reply
// longer than the same bound (plus kFramingSlack) is a protocol error. Held
// bytes are thus bounded by one message of at most `max_payload` plus what
// was fed since Next last returned nothing.
class SubscriptionReader {
 public:
  static constexpr std::size_t kKeptOfRefused = 200;
  // Room for a message's framing and channel name, and for replies that carry
  // no payload.
  static constexpr std::size_t kFramingSlack = 4096;

  using Event = std::variant<Message, Reply>;

  explicit SubscriptionReader(std::size_t max_payload);

  // Bytes received from the server.
  void Feed(std::string_view bytes);
  // The next message or reply; nullopt while more bytes are needed. An error
  // means the stream is malformed or too large: drop the connection.
  std::pair<std::optional<Event>, Error> Next();

  // Bytes fed and not yet handed out or skipped.
  std::size_t held() const { return buffer_.size() - pos_; }
  // Hands over and forgets those bytes; only between replies, not while a
  // refused payload streams past.
  std::string TakeUnread();

 private:
  std::pair<std::optional<Event>, Error> Skip();

  std::size_t max_payload_;
  std::string buffer_;  // bytes from pos_ on are not yet taken
  std::size_t pos_ = 0;
  ReplyReader replies_;  // builds the replies that are not messages
  // A refused message whose payload is streaming past.
  std::optional<Message> refusing_;
  std::size_t skip_left_ = 0;  // of its payload, before the closing CRLF
};

}  // namespace platform::redis
