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
using test_support::RunAsync;
using namespace std::chrono_literals;

TEST(RedisPipeline, HoldsEachCommandEncodedAsTheClientWritesOne) {
  Pipeline pipeline;
  const std::string key = "k";
  pipeline.Push("SET", key, "a\r\nb").Push("GET", key);
  pipeline.Push(std::span<const std::string_view>());
  std::string expected;
  platform::redis::AppendCommand(expected, std::vector<std::string>{"SET", "k", "a\r\nb"});
  const std::size_t set_length = expected.size();
  platform::redis::AppendCommand(expected, std::vector<std::string>{"GET", "k"});
  EXPECT_EQ(pipeline.bytes(), expected);
  EXPECT_EQ(pipeline.lengths(),
            (std::vector<std::size_t>{set_length, expected.size() - set_length, 0}));
  EXPECT_EQ(pipeline.size(), 3u);
}

class RedisPipelineTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> NewClient(platform::redis::Options options = {}) {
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
  const auto before = client->stats();
  Pipeline pipeline;
  pipeline.Push("SET", "k", "text").Push("INCR", "k").Push("APPEND", "k", "!");
  pipeline.Push(std::span<const std::string_view>()).Push("GET", "k");
  const PipelineReplies replies = Execute(client, std::move(pipeline));

  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0].first.str, "OK");
  EXPECT_EQ(replies[1].second.message(), "ERR value is not an integer or out of range");
  EXPECT_EQ(replies[2].first.integer, 5);
  EXPECT_EQ(replies[3].second.message(), "redis: empty command");
  EXPECT_EQ(replies[4].first, (Reply{Reply::Type::String, "text!", 0, {}}));
  const auto after = client->stats();
  EXPECT_EQ(after.writes - before.writes, 1u);
  EXPECT_EQ(after.commands - before.commands, 4u);
  EXPECT_TRUE(Execute(client, Pipeline()).empty());
}

// At the queue's limit the commands beyond it fail at once; those queued wait
// for the store like any other, up to their time limit.
TEST_F(RedisPipelineTest, CommandsBeyondTheQueueLimitFailAlone) {
  platform::redis::Options options;
  options.queue_limit = 2;
  options.command_timeout = 300ms;
  auto client = NewClient(options);
  server_.Pause();
  Pipeline pipeline;
  pipeline.Push("PING").Push("PING").Push("PING");
  const PipelineReplies replies = Execute(client, std::move(pipeline));
  server_.Resume();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].second.message(), "redis: command timeout");
  EXPECT_EQ(replies[1].second.message(), "redis: command timeout");
  EXPECT_EQ(replies[2].second.message(), "redis: 2 commands queued already");
}

}  // namespace
