// Pipelines executed by the client against a real redis-server.
#include "platform/redis/pipeline.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/redis/client.h"
#include "platform/redis/command.h"
#include "support/redis_server.h"
#include "support/run_async.h"

namespace {

namespace asio = boost::asio;
using platform::redis::Client;
using platform::redis::Pipeline;
using platform::redis::PipelineReplies;
using platform::redis::Reply;
using platform::redis::Slot;
using test_support::RunAsync;
using namespace std::chrono_literals;

TEST(RedisPipeline, HoldsEachCommandEncodedAsTheClientWritesOne) {
  Pipeline pipeline;
  const std::string key = "k";
  pipeline.Push("SET", key, "a\r\nb").Push("GET", key);
  // A command without arguments adds no bytes but still takes a place, with length 0, so later
  // replies keep their positions.
  pipeline.Push(std::span<const std::string_view>());
  std::string expected;
  platform::redis::AppendCommand(expected, std::vector<std::string>{"SET", "k", "a\r\nb"});
  // Taken between the two appends, so the length of GET is the final size less this one.
  const std::size_t set_length = expected.size();
  platform::redis::AppendCommand(expected, std::vector<std::string>{"GET", "k"});
  EXPECT_EQ(pipeline.bytes(), expected);
  EXPECT_EQ(pipeline.lengths(),
            (std::vector<std::size_t>{set_length, expected.size() - set_length, 0}));
  EXPECT_EQ(pipeline.size(), 3u);
}

TEST(RedisPipeline, IntegerArgumentsAreWrittenInDecimal) {
  Pipeline pipeline;
  // The lowest 64-bit value is written as a subtraction because 9223372036854775808 alone doesn't
  // fit a signed 64-bit literal. The other numbers are unsigned, int and long, so several integer
  // types go through the conversion.
  pipeline.Push("ZRANGEBYSCORE", "k", std::int64_t{-9223372036854775807 - 1}, 0u, "LIMIT", 0, 42L);
  std::string expected;
  platform::redis::AppendCommand(
      expected, std::vector<std::string>{"ZRANGEBYSCORE", "k", "-9223372036854775808", "0", "LIMIT",
                                         "0", "42"});
  EXPECT_EQ(pipeline.bytes(), expected);
}

class RedisPipelineTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> NewClient(platform::redis::Options options = {}) {
    // Set here whatever the caller passed, so a test fills in only the options it is about.
    options.address = server_.address();
    return Client::Create(io_.get_executor(), std::move(options));
  }
  PipelineReplies Execute(const std::shared_ptr<Client>& client, Pipeline pipeline) {
    return RunAsync(io_, client->Execute(std::move(pipeline)));
  }

  asio::io_context io_;
  test_support::RedisServer server_;
};

// The commands leave in one write and their outcomes come back in order; an
// error reply or a refused command fails only itself.
TEST_F(RedisPipelineTest, OneWriteAndEveryOutcomeInOrder) {
  auto client = NewClient();
  ASSERT_TRUE(RunAsync(io_, client->Ping()).second.ok());  // connected: one batch is one write
  // The checks below use differences from this point, which keeps the Ping and the connection's
  // own start out of the counts.
  const auto before = client->stats();
  Pipeline pipeline;
  pipeline.Push("SET", "k", "text").Push("INCR", "k").Push("APPEND", "k", "!");
  pipeline.Push(std::span<const std::string_view>()).Push("GET", "k");
  const PipelineReplies replies = Execute(client, std::move(pipeline));

  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0].first.str, "OK");
  EXPECT_EQ(replies[1].second.message(), "ERR value is not an integer or out of range");
  // The failed INCR left "text" as it was, so appending "!" makes 5 characters.
  EXPECT_EQ(replies[2].first.integer, 5);
  EXPECT_EQ(replies[3].second.message(), "redis: empty command");
  EXPECT_EQ(replies[4].first, (Reply{Reply::Type::String, "text!", 0, {}}));
  const auto after = client->stats();
  EXPECT_EQ(after.writes - before.writes, 1u);
  // Five commands were pushed, but the empty one is refused without being sent, which leaves four.
  EXPECT_EQ(after.commands - before.commands, 4u);
  // A pipeline with no commands must complete with no replies instead of waiting for some.
  EXPECT_TRUE(Execute(client, Pipeline()).empty());
}

// At the queue's limit the commands beyond it fail at once; those queued wait
// for the store like any other, up to their time limit.
TEST_F(RedisPipelineTest, CommandsBeyondTheQueueLimitFailAlone) {
  platform::redis::Options options;
  // Two of the three commands fit the queue; the third is refused at once, with the limit in its
  // message.
  options.queue_limit = 2;
  options.command_timeout = 300ms;
  auto client = NewClient(options);
  // A paused server answers nothing, so the two queued commands stay queued until their 300 ms are
  // over.
  server_.Pause();
  Pipeline pipeline;
  pipeline.Push("PING").Push("PING").Push("PING");
  const PipelineReplies replies = Execute(client, std::move(pipeline));
  // Comes before the ASSERT, which could otherwise leave the test with the server still paused.
  server_.Resume();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].second.message(), "redis: command timeout");
  EXPECT_EQ(replies[1].second.message(), "redis: command timeout");
  EXPECT_EQ(replies[2].second.message(), "redis: 2 commands queued already");
}

// Each slot reads its own command's reply as its type, whatever else was
// pushed around it; a reply of another type, a command's error and a slot
// without a reply are errors of that slot only.
TEST_F(RedisPipelineTest, SlotsReadTheirRepliesAsTheirTypes) {
  auto client = NewClient();
  Pipeline pipeline;
  // Each slot remembers its command's position. The number 17 is stored as text, INCRBY 3 makes it
  // 20, and the later reads of k expect that. The Status reply "OK" reads as a string too.
  const Slot<std::string> set = pipeline.Add<std::string>("SET", "k", 17);
  // Pushed without a slot, but its reply still takes a position, so the slots that follow must
  // count it.
  pipeline.Push("RPUSH", "list", "a", "b");
  const Slot<std::int64_t> incr = pipeline.Add<std::int64_t>("INCRBY", "k", 3);
  const Slot<std::string> get = pipeline.Add<std::string>("GET", "k");
  const Slot<std::string> missing = pipeline.Add<std::string>("GET", "none");
  const Slot<std::vector<std::string>> range =
      pipeline.Add<std::vector<std::string>>("LRANGE", "list", 0, -1);
  // A plain string slot reads a missing key as empty, without an error; the optional elements here
  // keep missing and empty apart.
  const Slot<std::vector<std::optional<std::string>>> values =
      pipeline.Add<std::vector<std::optional<std::string>>>("MGET", "k", "none");
  // GET answers with a bulk string, and "20" isn't parsed into a number: the slot goes by the type
  // of the reply, so this is an error that names the command.
  const Slot<std::int64_t> not_integer = pipeline.Add<std::int64_t>("GET", "k");
  // INCR on a list is refused by the server, so the slot passes on the store's own error and not
  // one about the reply type.
  const Slot<std::string> error = pipeline.Add<std::string>("INCR", "list");
  const Slot<Reply> raw = pipeline.Add<Reply>("LLEN", "list");
  PipelineReplies replies = Execute(client, std::move(pipeline));

  EXPECT_EQ(set.Take(replies), std::pair(std::string("OK"), platform::Error()));
  EXPECT_EQ(incr.Take(replies), std::pair(std::int64_t{20}, platform::Error()));
  EXPECT_EQ(get.Take(replies).first, "20");
  EXPECT_EQ(missing.Take(replies), std::pair(std::string(), platform::Error()));
  EXPECT_EQ(range.Take(replies).first, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(values.Take(replies).first,
            (std::vector<std::optional<std::string>>{"20", std::nullopt}));
  EXPECT_EQ(not_integer.Take(replies).second.message(), "redis: unexpected string reply to GET");
  const platform::Error err = error.Take(replies).second;
  EXPECT_EQ(err.kind(), platform::Error::Kind::kStore);
  EXPECT_NE(err.message().find("WRONGTYPE"), std::string::npos) << err.message();
  EXPECT_EQ(raw.Take(replies).first.integer, 2);

  // With no replies at all, the slot's position lies past the end, which must give an error and
  // not a read out of bounds.
  PipelineReplies none;
  EXPECT_FALSE(get.Take(none).second.ok());
}

}  // namespace
