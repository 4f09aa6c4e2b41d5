#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "platform/redis/client.h"
#include "settings/config.h"
#include "store/candle_store.h"
#include "support/redis_server.h"
#include "support/run_async.h"

namespace test_support {

// A candle store over a private redis-server, with a configuration of its
// own and nothing of the shard around it.
class LocalStoreTest : public ::testing::Test {
 protected:
  LocalStoreTest() {
    platform::redis::Options options;
    options.address = server_.address();
    client_ = platform::redis::Client::Create(io_.get_executor(), options);
  }

  void Configure(const char* json) { config_->Config = boost::json::parse(json); }

  template <typename T>
  T Run(boost::asio::awaitable<T> task) {
    return RunAsync(io_, std::move(task));
  }

  // One command straight to the store, bypassing the code under test.
  platform::redis::Reply Redis(std::vector<std::string> args) {
    auto [reply, err] = Run(client_->Command(std::move(args)));
    EXPECT_TRUE(err.ok()) << err.message();
    return reply;
  }
  std::int64_t RedisInt(std::vector<std::string> args) { return Redis(std::move(args)).integer; }
  std::string RedisText(std::vector<std::string> args) { return Redis(std::move(args)).str; }

  RedisServer server_;
  boost::asio::io_context io_;
  std::shared_ptr<core::MyConfig> config_ = std::make_shared<core::MyConfig>();
  std::shared_ptr<platform::redis::Client> client_;
  core::CandleStore store_{client_, config_};
};

}  // namespace test_support
