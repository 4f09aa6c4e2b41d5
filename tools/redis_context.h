#pragma once

// The tools' blocking connections to a redis-server (hiredis), with the
// replies they read.

#include <sys/time.h>

#include <hiredis/hiredis.h>

#include <iostream>
#include <memory>
#include <string>

#include "platform/parse_number.h"
#include "platform/redis/options.h"

namespace tools {

struct RedisDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, RedisDeleter>;
struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// A connection to "host:port"; nullptr (and a message) when there is none.
inline Context Connect(const std::string& address) {
  auto endpoint = platform::redis::ParseAddress(address);
  auto [port, err] = platform::ParseInt64(endpoint.port);
  if (!err.ok()) {
    std::cerr << "bad address " << address << "\n";
    return nullptr;
  }
  timeval timeout{5, 0};
  Context c(redisConnectWithTimeout(endpoint.host.c_str(), static_cast<int>(port), timeout));
  if (!c || c->err) {
    std::cerr << "cannot connect to " << address << ": " << (c ? c->errstr : "out of memory")
              << "\n";
    return nullptr;
  }
  redisSetTimeout(c.get(), timeval{30, 0});
  return c;
}

// Reads one reply; nullptr (and a message) when the connection failed.
inline Reply Read(redisContext* c) {
  void* r = nullptr;
  if (redisGetReply(c, &r) != REDIS_OK) {
    std::cerr << "redis: " << c->errstr << "\n";
    return nullptr;
  }
  return Reply(static_cast<redisReply*>(r));
}

}  // namespace tools
