/*
 * Feeds Redis wire bytes to a ReplyReader and compares the replies it builds. Feed only takes
 * bytes in, in pieces down to a single one; Next is then called until it gives neither a reply nor
 * an error, which means more bytes are needed. Malformed bytes show up as an error from Next,
 * after which Feed refuses input until Reset.
 */
#include "platform/redis/reply_reader.h"

#include <gtest/gtest.h>

namespace {

using platform::redis::Reply;
using platform::redis::ReplyReader;
using Type = Reply::Type;

Reply Of(Type type, std::string str = "", std::int64_t integer = 0,
         std::vector<Reply> elements = {}) {
  return Reply{type, std::move(str), integer, std::move(elements)};
}

TEST(RedisReplyReaderTest, BuildsEveryReplyShapeFromASplitStream) {
  // The wire text with the NUL is built with its length, 11: four bytes of header, five of data
  // and the closing CR LF. The CR LF inside the data must not end the string early.
  const struct {
    std::string wire;
    Reply want;
  } cases[] = {
      {"+OK\r\n", Of(Type::Status, "OK")},
      {"-ERR bad\r\n", Of(Type::Error, "ERR bad")},
      {":-42\r\n", Of(Type::Integer, "", -42)},
      {"$0\r\n\r\n", Of(Type::String, "")},
      {std::string("$5\r\na\0\r\nb\r\n", 11), Of(Type::String, std::string("a\0\r\nb", 5))},
      {"$-1\r\n", Of(Type::Nil)},
      {"*-1\r\n", Of(Type::Nil)},
      {"*0\r\n", Of(Type::Array)},
      {"*3\r\n$1\r\na\r\n$-1\r\n:7\r\n",
       Of(Type::Array, "", 0, {Of(Type::String, "a"), Of(Type::Nil), Of(Type::Integer, "", 7)})},
      {"*2\r\n*2\r\n+x\r\n*1\r\n$1\r\ny\r\n*0\r\n",
       Of(Type::Array, "", 0,
          {Of(Type::Array, "", 0,
              {Of(Type::Status, "x"), Of(Type::Array, "", 0, {Of(Type::String, "y")})}),
           Of(Type::Array)})},
  };
  std::string stream;
  // All cases run together in one stream, so a reply that took a byte too many or too few would
  // spoil the one after it.
  for (const auto& c : cases) stream += c.wire;

  ReplyReader reader;
  std::vector<Reply> got;
  for (char byte : stream) {
    ASSERT_TRUE(reader.Feed(std::string_view(&byte, 1)).ok());
    for (;;) {
      auto [reply, err] = reader.Next();
      ASSERT_TRUE(err.ok()) << err.message();
      if (!reply) break;
      got.push_back(std::move(*reply));
    }
  }
  // Must hold before the loop, which uses the same index for both lists.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].wire;
}

TEST(RedisReplyReaderTest, MalformedInputFailsUntilReset) {
  ReplyReader reader;
  // A half-built array is freed along with the error.
  ASSERT_TRUE(reader.Feed("*2\r\n$1\r\na\r\n!oops\r\n").ok());
  auto [reply, err] = reader.Next();
  EXPECT_FALSE(reply.has_value());
  EXPECT_NE(err.message().find("protocol error"), std::string::npos) << err.message();
  EXPECT_FALSE(reader.Feed("+OK\r\n").ok());

  reader.Reset();
  ASSERT_TRUE(reader.Feed("+OK\r\n").ok());
  auto [after, after_err] = reader.Next();
  ASSERT_TRUE(after.has_value()) << after_err.message();
  EXPECT_EQ(after->str, "OK");
}

// A header may claim more elements than memory holds; only those that arrive take room.
TEST(RedisReplyReaderTest, ClaimedArrayLengthAllocatesNothing) {
  ReplyReader reader;
  ASSERT_TRUE(reader.Feed("*2000000000\r\n:1\r\n*3\r\n").ok());
  // Two elements were begun out of two billion, so the array is merely unfinished: no reply yet,
  // and no error.
  auto [reply, err] = reader.Next();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(reply.has_value());
}

}  // namespace
