// Command durations observed by a client against a real redis-server.
#include "platform/redis/command_durations.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/redis/client.h"
#include "platform/redis/command.h"
#include "platform/redis/pipeline.h"
#include "support/redis_server.h"
#include "support/run_async.h"

namespace platform::redis {
namespace {

namespace asio = boost::asio;

TEST(RedisCommandNameTest, TheFirstArgumentOfAnEncodedCommand) {
  std::string set;
  AppendCommand(set, std::vector<std::string>{"SET", "k", "v"});
  std::string long_name;
  AppendCommand(long_name, std::vector<std::string>{"ZREVRANGEBYSCORE", "k", "+inf", "-inf"});
  const std::pair<std::string, std::string_view> cases[] = {
      {set, "SET"},         {long_name, "ZREVRANGEBYSCORE"}, {"", ""},
      {"PING\r\n", ""},      // inline, not an array
      {"*1\r\n:4\r\n", ""},  // not a bulk string
      {"*1\r\n$x\r\n", ""},  // no length
  };
  for (const auto& [encoded, name] : cases) EXPECT_EQ(CommandName(encoded), name) << encoded;
}

// Commands, submitted ones and a pipeline's are each observed under their
// name, whatever its case; a name off the list goes under "other".
asio::awaitable<void> Scenario(std::shared_ptr<Client> client) {
  co_await client->Set("k", "v", std::chrono::seconds(0));
  PendingReply get = client->Submit({"get", "k"});
  (void)co_await get.Wait();
  Pipeline pipeline;
  pipeline.Push("SET", "k", "w").Push("ECHO", "x").Push("Get", "k");
  (void)co_await client->Execute(std::move(pipeline));
  (void)co_await client->Command("EXISTS", "k");
}

TEST(RedisCommandDurationsTest, EachCommandIsObservedUnderItsNameOrOther) {
  metrics::Registry registry;
  const CommandDurations durations(registry, "t_seconds", "Commands.", {0.001, 1},
                                   {{"store", "local"}}, {"GET", "set", "ZADD"});
  test_support::RedisServer server;
  asio::io_context io;
  Options options;
  options.address = server.address();
  options.command_durations = &durations;
  test_support::RunAsync(io, Scenario(Client::Create(io.get_executor(), options)));

  const auto count = [&](std::string_view command) {
    return durations.For(command).Read().cumulative.back();
  };
  EXPECT_EQ(count("SET"), 2u);
  EXPECT_EQ(count("GET"), 2u);
  EXPECT_EQ(count("ZADD"), 0u);
  EXPECT_EQ(count("ECHO"), 2u);  // ECHO and EXISTS: both "other"
  EXPECT_EQ(&durations.For("exists"), &durations.For("ECHO"));
  const std::string text = registry.Render();
  EXPECT_NE(text.find("t_seconds_count{store=\"local\",command=\"SET\"} 2\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("t_seconds_count{store=\"local\",command=\"other\"} 2\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace platform::redis
