/*
 * Runs ParseAddress over a table of addresses: a missing host or port takes its default, brackets
 * around an IPv6 host are dropped, and a bare ::1 is all host, its last colon starting no port.
 */
#include "platform/redis/options.h"

#include <gtest/gtest.h>

namespace {

TEST(RedisAddressTest, SplitsHostAndPortWithDefaults) {
  const struct {
    const char* address;
    const char* host;
    const char* port;
  } cases[] = {
      {"", "127.0.0.1", "6379"},
      {"redis.internal", "redis.internal", "6379"},
      {"10.0.0.5:6380", "10.0.0.5", "6380"},
      {":6381", "127.0.0.1", "6381"},
      {"[::1]:6382", "::1", "6382"},
      {"[::1]", "::1", "6379"},
      {"::1", "::1", "6379"},
  };
  for (const auto& c : cases) {
    const auto endpoint = platform::redis::ParseAddress(c.address);
    EXPECT_EQ(endpoint.host, c.host) << c.address;
    EXPECT_EQ(endpoint.port, c.port) << c.address;
  }
}

}  // namespace
