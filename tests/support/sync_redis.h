#pragma once

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/redis/client.h"
#include "support/run_async.h"

namespace test_support {

// A blocking view of the project's Redis client, for test set-up and checks.
class SyncRedis {
 public:
  explicit SyncRedis(const std::string& address, const std::string& password = "") {
    platform::redis::Options options;
    options.address = address;
    options.password = password;
    client_ = platform::redis::Client::Create(io_.get_executor(), std::move(options));
  }

  // The reply; a failed command (connection, server error) fails the test by throwing.
  platform::redis::Reply Command(std::vector<std::string> args) {
    auto [reply, err] = RunAsync(io_, client_->Command(args));
    if (!err.ok()) throw std::runtime_error(args.front() + ": " + err.message());
    return reply;
  }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<platform::redis::Client> client_;
};

}  // namespace test_support
