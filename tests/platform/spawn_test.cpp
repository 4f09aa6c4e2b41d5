#include "platform/spawn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "platform/sleep.h"

namespace platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> Sleep() { co_await SleepFor(10ms); }

asio::awaitable<void> Throw() {
  co_await SleepFor(1ms);
  throw std::runtime_error("boom");
}

// A stop waits for the count to reach zero: a task must count from the moment
// it is spawned, not from its first step, and until it ends, even by throwing.
TEST(SpawnTest, CountsEachTaskFromItsSpawnToItsEndHoweverItEnds) {
  asio::io_context io;
  const std::size_t before = TasksInFlight();
  Spawn(io.get_executor(), Sleep());
  Spawn(io.get_executor(), Throw());
  SpawnLoop(io.get_executor(), Sleep());  // a loop of the process: never counted
  EXPECT_EQ(TasksInFlight(), before + 2);
  io.run();
  EXPECT_EQ(TasksInFlight(), before);
}

}  // namespace
}  // namespace platform
