/*
 * Gives each test a Core wired to its own redis-server. The helpers block: Run drives io_ until a
 * task ends, and Redis and RedisInt go through it.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "platform/redis/client.h"
#include "runtime/core.h"
#include "support/redis_server.h"
#include "support/run_async.h"

namespace test_support {

// A Core whose local store is a private redis-server.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    platform::redis::Options options;
    options.address = server_.address();
    core_.RedisLocalCli = platform::redis::Client::Create(io_.get_executor(), options);
  }

  void Configure(const char* json) { core_.Cfg->Config = boost::json::parse(json); }

  template <typename T>
  T Run(boost::asio::awaitable<T> task) {
    return RunAsync(io_, std::move(task));
  }

  // One command straight to the store, bypassing the code under test.
  platform::redis::Reply Redis(std::vector<std::string> args) {
    auto [reply, err] = Run(core_.RedisLocalCli->Command(std::move(args)));
    // EXPECT does not stop the test: after a failed command the reply is still returned.
    EXPECT_TRUE(err.ok()) << err.message();
    return reply;
  }
  std::int64_t RedisInt(std::vector<std::string> args) { return Redis(std::move(args)).integer; }
  std::string RedisText(std::vector<std::string> args) { return Redis(std::move(args)).str; }

  // Built in this order and destroyed in reverse, so core_ and its client go before the io_context
  // whose executor they were given, and the server goes last.
  RedisServer server_;
  boost::asio::io_context io_;
  core::Core core_{io_.get_executor()};
};

}  // namespace test_support
