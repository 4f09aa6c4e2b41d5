#include "platform/keyed_mutex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/sleep.h"
#include "support/run_async.h"

namespace platform {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// Each task holds its key across a suspension, as a store round trip would.
asio::awaitable<void> Hold(KeyedMutex& locks, std::string key, std::string name, int hold_ms,
                           std::vector<std::string>& log) {
  KeyedMutex::Guard guard = co_await locks.Lock(key);
  log.push_back(name + "+");
  co_await SleepFor(milliseconds(hold_ms));
  log.push_back(name + "-");
}

TEST(KeyedMutexTest, OneKeyAtATimeInArrivalOrderOtherKeysBeside) {
  asio::io_context io;
  KeyedMutex locks;
  std::vector<std::string> log;
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(Hold(locks, "a", "a1", 20, log));
  tasks.push_back(Hold(locks, "a", "a2", 1, log));
  tasks.push_back(Hold(locks, "b", "b1", 5, log));
  tasks.push_back(Hold(locks, "a", "a3", 1, log));
  test_support::RunAllAsync(io, std::move(tasks));
  // b1 runs inside a1; a2 and a3 wait their turn, in order.
  const std::vector<std::string> want = {"a1+", "b1+", "b1-", "a1-", "a2+", "a2-", "a3+", "a3-"};
  EXPECT_EQ(log, want);
  EXPECT_EQ(locks.size(), 0u);  // no mutex outlives its last use
}

}  // namespace
}  // namespace platform
