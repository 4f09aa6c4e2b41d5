#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/error.h"
#include "platform/redis/options.h"
#include "platform/redis/subscription_reader.h"

namespace platform::redis {

// A connection that has been through its handshake. `reader` may already hold
// bytes that arrived behind the last handshake reply (messages after SUBSCRIBE).
struct Connection {
  Connection(boost::asio::any_io_executor ex, std::size_t max_payload)
      : socket(std::move(ex)), reader(max_payload) {}
  boost::asio::ip::tcp::socket socket;
  SubscriptionReader reader;
};

// Connects to options.address and sends AUTH (when a password is set), SELECT
// (when the database is non-zero) and then `extra` commands in one write,
// waiting for every reply; all within options.connect_timeout. Any error reply
// fails the dial with the server's text.
boost::asio::awaitable<std::pair<Connection, Error>> Dial(
    boost::asio::any_io_executor ex, const Options& options,
    std::vector<std::vector<std::string>> extra = {});

}  // namespace platform::redis
