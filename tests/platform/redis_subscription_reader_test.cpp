#include "platform/redis/subscription_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace {

using platform::redis::Message;
using platform::redis::Reply;
using platform::redis::SubscriptionReader;
using Event = SubscriptionReader::Event;
using Type = Reply::Type;

std::string Bulk(const std::string& s) {
  return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

std::string MessageWire(const std::string& channel, const std::string& payload) {
  return "*3\r\n" + Bulk("message") + Bulk(channel) + Bulk(payload);
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

Reply Array(std::vector<Reply> elements) { return Reply{Type::Array, "", 0, std::move(elements)}; }
Reply Str(std::string s) { return Reply{Type::String, std::move(s), 0, {}}; }

// Feeds `wire` in pieces of `piece` bytes, taking every event after each piece.
std::pair<std::vector<Event>, platform::Error> ReadAll(const std::string& wire, std::size_t limit,
                                                       std::size_t piece,
                                                       std::size_t* most_held = nullptr) {
  SubscriptionReader reader(limit);
  std::vector<Event> events;
  for (std::size_t at = 0; at < wire.size(); at += piece) {
    reader.Feed(std::string_view(wire).substr(at, piece));
    if (most_held) *most_held = std::max(*most_held, reader.held());
    for (;;) {
      auto [event, err] = reader.Next();
      if (!err.ok()) return {std::move(events), err};
      if (!event) break;
      events.push_back(std::move(*event));
    }
  }
  return {std::move(events), platform::Error()};
}

TEST(RedisSubscriptionReaderTest, MessagesAndRepliesComeOutWhereverTheBytesAreCut) {
  const std::string binary("a\r\n\0b", 5);
  const std::string over(150, 'x');  // past the limit of 100, within the head kept
  const std::string wire =
      "+OK\r\n" + ("*3\r\n" + Bulk("subscribe") + Bulk("c") + ":1\r\n") + MessageWire("c", "one") +
      MessageWire("c", binary) + MessageWire("c", "") + MessageWire("c", over) +
      ("*2\r\n" + Bulk("pong") + Bulk("")) + "-ERR boom\r\n" + MessageWire("c", "last");
  const std::vector<Event> want = {
      Reply{Type::Status, "OK", 0, {}},
      Array({Str("subscribe"), Str("c"), Reply{Type::Integer, "", 1, {}}}),
      Message{"c", "one", 3, false},
      Message{"c", binary, 5, false},
      Message{"c", "", 0, false},
      Message{"c", over, 150, true},
      Array({Str("pong"), Str("")}),
      Reply{Type::Error, "ERR boom", 0, {}},
      Message{"c", "last", 4, false},
  };
  for (std::size_t piece : {wire.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
    auto [events, err] = ReadAll(wire, 100, piece);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(events, want) << "pieces of " << piece;
  }
}

TEST(RedisSubscriptionReaderTest, OversizedPayloadIsNeverHeldWhole) {
  std::string payload(10 << 20, 'y');
  payload.replace(0, 5, "start");
  const std::string wire = MessageWire("big", payload) + MessageWire("c", "after");
  constexpr std::size_t kPiece = 16 * 1024;
  std::size_t most_held = 0;
  auto [events, err] = ReadAll(wire, 64 * 1024, kPiece, &most_held);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<Message>(events[0]),
            (Message{"big", payload.substr(0, SubscriptionReader::kKeptOfRefused), payload.size(),
                     true}));
  EXPECT_EQ(std::get<Message>(events[1]), (Message{"c", "after", 5, false}));
  EXPECT_LE(most_held, kPiece + 64) << "the payload streams past";

  // Up to the limit a payload is whole, however it arrives.
  auto [at_limit, limit_err] = ReadAll(MessageWire("c", std::string(1000, 'z')), 1000, 3);
  ASSERT_TRUE(limit_err.ok()) << limit_err.message();
  ASSERT_EQ(at_limit.size(), 1u);
  EXPECT_FALSE(std::get<Message>(at_limit[0]).refused);
}

TEST(RedisSubscriptionReaderTest, MalformedOrOverlongStreamsFail) {
  const std::string long_reply = "+" + std::string(100 + SubscriptionReader::kFramingSlack, 's');
  const struct {
    std::string wire;
    const char* error;
  } cases[] = {
      {"!x\r\n", "unexpected reply type"},
      {"$abc\r\n", "bad length"},
      {"*-2\r\n", "negative length"},
      {"*3\r\n" + Bulk("message") + Bulk("c") + "$3\r\nabcXY", "bulk string without CRLF"},
      {"*3\r\n" + Bulk("message") + Bulk("c") + "$200\r\n" + std::string(200, 'p') + "XY",
       "bulk string without CRLF"},
      {"*3\r\n" + Bulk("message") + Bulk("c") + "$-1\r\n", "message without payload"},
      {long_reply, "reply longer than 4196 bytes"},
      {"*2\r\n" + Bulk("pong") + "$100000\r\n", "bulk string too long"},
      {Repeat("*1\r\n", 8) + ":1\r\n", "replies nested too deep"},
  };
  for (const auto& c : cases) {
    auto [events, err] = ReadAll(c.wire, 100, 5);
    EXPECT_EQ(err.message(), std::string("redis: protocol error: ") + c.error) << c.wire;
    EXPECT_TRUE(events.empty()) << c.wire;
  }
}

}  // namespace
