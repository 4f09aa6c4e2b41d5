// Feeds arbitrary bytes, as a server would send them, to the readers of
// replies from outside: the Redis reply reader and the reader of a subscribed
// connection (each all at once, and again in pieces whose sizes the input
// picks) and the HTTP response parser as the collector client configures it.
// Any crash, sanitizer report or trap is a finding, and so is a reply that
// depends on how the bytes were cut, or a subscription reader holding more
// than its bound.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/http/client.h"
#include "platform/redis/client.h"
#include "platform/redis/pipeline.h"
#include "platform/redis/reply_reader.h"
#include "platform/redis/subscription_reader.h"

namespace {

namespace redis = platform::redis;

// The collector's answers are small; a limit well below the fuzzer's input
// size lets the body limit be crossed.
constexpr std::size_t kMaxBody = 256;
// The same for the payload limit of a subscription.
constexpr std::size_t kMaxPayload = 64;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The replies and the final error of a reader fed `pieces` in order.
std::pair<std::vector<redis::Reply>, bool> ReadAll(const std::vector<std::string_view>& pieces) {
  redis::ReplyReader reader;
  std::vector<redis::Reply> replies;
  for (std::string_view piece : pieces) {
    if (!reader.Feed(piece).ok()) return {std::move(replies), true};
    while (true) {
      auto [reply, err] = reader.Next();
      if (!err.ok()) return {std::move(replies), true};
      if (!reply) break;
      // What the store client makes of each reply must not trip either.
      (void)redis::ReadReply<std::string>({*reply, platform::Error()}, "GET");
      (void)redis::ReadReply<std::int64_t>({*reply, platform::Error()}, "ZADD");
      (void)redis::ReadReply<std::vector<std::optional<std::string>>>({*reply, platform::Error()},
                                                                      "MGET");
      replies.push_back(std::move(*reply));
    }
  }
  return {std::move(replies), false};
}

// The events and the final error of a subscription reader fed `pieces` in order.
std::pair<std::vector<redis::SubscriptionReader::Event>, bool> ReadSubscribed(
    const std::vector<std::string_view>& pieces) {
  redis::SubscriptionReader reader(kMaxPayload);
  std::vector<redis::SubscriptionReader::Event> events;
  for (std::string_view piece : pieces) {
    reader.Feed(piece);
    while (true) {
      auto [event, err] = reader.Next();
      if (!err.ok()) return {std::move(events), true};
      if (!event) break;
      if (const auto* message = std::get_if<redis::Message>(&*event);
          message && message->payload.size() >
                         std::max(kMaxPayload, redis::SubscriptionReader::kKeptOfRefused)) {
        Fail("subscription message beyond its limit");
      }
      events.push_back(std::move(*event));
    }
    // What is held after the reader asked for more: one frame within the
    // bound, and the piece that completed nothing.
    if (reader.held() > kMaxPayload + redis::SubscriptionReader::kFramingSlack + piece.size()) {
      Fail("subscription reader holds more than its bound");
    }
  }
  return {std::move(events), false};
}

void FuzzRedis(std::string_view bytes) {
  // Piece sizes 1..8 taken in turn from the bytes themselves.
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0, k = 0; i < bytes.size(); ++k) {
    const std::size_t size = 1 + static_cast<unsigned char>(bytes[k % bytes.size()]) % 8;
    pieces.push_back(bytes.substr(i, size));
    i += size;
  }
  if (ReadAll({bytes}) != ReadAll(pieces)) {
    Fail("Redis replies differ when the bytes arrive in pieces");
  }
  if (ReadSubscribed({bytes}) != ReadSubscribed(pieces)) {
    Fail("subscription events differ when the bytes arrive in pieces");
  }
}

void FuzzHttp(std::string_view bytes) {
  auto [response, err] = platform::http::ParseResponse(bytes, kMaxBody);
  if (!err.ok()) return;
  if (response.body.size() > kMaxBody) Fail("HTTP body beyond its limit");
  const std::string line = platform::http::OneLine(response);
  for (const char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) Fail("HTTP response line holds a control character");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FuzzRedis(bytes);
  FuzzHttp(bytes);
  return 0;
}
