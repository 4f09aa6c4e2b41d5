#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::redis {

// How to reach one Redis server. Shared by Client and Subscriber.
struct Options {
  std::string address;   // "host:port"; empty means 127.0.0.1:6379; a bare host means port 6379
  std::string password;  // empty: no AUTH
  std::int64_t database = 0;  // SELECT when non-zero
  // Bounds dialling plus the AUTH/SELECT (and SUBSCRIBE) handshake.
  std::chrono::milliseconds connect_timeout{5000};
  // A command without its reply by then fails, and its connection is dropped.
  std::chrono::milliseconds command_timeout{10000};
  // Subscriber only: a PING goes out this often; one left unanswered for a
  // whole interval, with nothing else heard, drops the connection.
  std::chrono::milliseconds ping_interval{30000};
};

struct Endpoint {
  std::string host;
  std::string port;
  std::string text() const { return host + ":" + port; }
};

// Splits an address as Options describes it ("[::1]:6380" form for IPv6).
Endpoint ParseAddress(std::string_view address);

}  // namespace platform::redis
