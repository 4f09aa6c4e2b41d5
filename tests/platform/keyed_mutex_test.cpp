#include "platform/keyed_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/run_async.h"

namespace platform {
namespace {

namespace asio = boost::asio;

// Holds the mutex of `key` across `turns` trips through the loop, noting
// "{name}+" on entry and "{name}-" on exit.
asio::awaitable<void> Hold(KeyedMutex& mu, std::string key, std::string name, int turns,
                           std::vector<std::string>* events) {
  auto guard = co_await mu.Lock(key);
  events->push_back(name + "+");
  for (int i = 0; i < turns; ++i) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  events->push_back(name + "-");
}

TEST(KeyedMutexTest, OneKeyTakesTurnsInArrivalOrderOthersRunBeside) {
  asio::io_context io;
  KeyedMutex mu;
  std::vector<std::string> events;
  test_support::RunAllAsync(io, Hold(mu, "a", "a1", 3, &events), Hold(mu, "a", "a2", 0, &events),
                            Hold(mu, "b", "b1", 0, &events), Hold(mu, "a", "a3", 0, &events));
  EXPECT_EQ(events,
            (std::vector<std::string>{"a1+", "b1+", "b1-", "a1-", "a2+", "a2-", "a3+", "a3-"}));
  EXPECT_EQ(mu.size(), 0u);  // nothing kept for keys no longer in use
}

asio::awaitable<void> TakeAndDrop(KeyedMutex& mu) { auto guard = co_await mu.Lock("a"); }

// A wait given up (here by a timer winning) leaves no trace of its key.
asio::awaitable<void> GiveUpWaiting(KeyedMutex& mu, bool* gave_up) {
  using namespace asio::experimental::awaitable_operators;
  auto held = co_await mu.Lock("a");
  auto outcome = co_await (TakeAndDrop(mu) || test_support::SleepFor(std::chrono::milliseconds(5)));
  *gave_up = outcome.index() == 1;
}

TEST(KeyedMutexTest, AWaitGivenUpIsForgotten) {
  asio::io_context io;
  KeyedMutex mu;
  bool gave_up = false;
  test_support::RunAsync(io, GiveUpWaiting(mu, &gave_up));
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(mu.size(), 0u);
}

}  // namespace
}  // namespace platform
