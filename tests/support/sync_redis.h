#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/redis/client.h"
#include "platform/redis/pipeline.h"
#include "support/run_async.h"

namespace test_support {

// A blocking view of the project's Redis client, for test set-up and checks.
class SyncRedis {
 public:
  explicit SyncRedis(const std::string& address, const std::string& password = "",
                     std::shared_ptr<platform::redis::TlsContext> tls = nullptr) {
    platform::redis::Options options;
    options.address = address;
    options.password = password;
    options.tls = std::move(tls);
    client_ = platform::redis::Client::Create(io_.get_executor(), std::move(options));
  }

  // The reply; a failed command (connection, server error) fails the test by throwing.
  platform::redis::Reply Command(std::vector<std::string> args) {
    auto [reply, err] = RunAsync(io_, client_->Command(args));
    if (!err.ok()) throw std::runtime_error(args.front() + ": " + err.message());
    return reply;
  }

  // The replies of `pipeline`, sent in one round trip; a failed command fails
  // the test by throwing.
  platform::redis::PipelineReplies Execute(platform::redis::Pipeline pipeline) {
    auto replies = RunAsync(io_, client_->Execute(std::move(pipeline)));
    for (const auto& [reply, err] : replies) {
      if (!err.ok()) throw std::runtime_error("pipeline: " + err.message());
    }
    return replies;
  }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<platform::redis::Client> client_;
};

}  // namespace test_support
