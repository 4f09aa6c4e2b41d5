#include "platform/grid_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/run_async.h"

namespace platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> Sleep(GridTimer& timers, Clock::duration d, Clock::time_point* woke) {
  co_await timers.SleepFor(d);
  *woke = Clock::now();
}

asio::awaitable<void> CountPoints(GridTimer& timers, std::size_t* points) {
  *points = timers.size();
  co_return;
}

TEST(GridTimerTest, SleepsDueTogetherShareOneTimerAndNoneEndsEarly) {
  asio::io_context io;
  constexpr auto kGrid = 50ms;
  GridTimer timers(io.get_executor(), kGrid);
  const std::vector<Clock::duration> sleeps = {30ms, 30ms, 30ms, 200ms, 0ms};
  std::vector<Clock::time_point> woke(sleeps.size());
  std::size_t points = 0;
  const Clock::time_point start = Clock::now();
  std::vector<asio::awaitable<void>> tasks;
  for (std::size_t i = 0; i < sleeps.size(); ++i) {
    tasks.push_back(Sleep(timers, sleeps[i], &woke[i]));
  }
  tasks.push_back(CountPoints(timers, &points));  // runs once the others wait
  test_support::RunAllAsync(io, std::move(tasks));
  EXPECT_EQ(points, 2u);  // one timer for the three sleeps of 30 ms, one for 200 ms
  for (std::size_t i = 0; i < sleeps.size(); ++i) {
    EXPECT_GE(woke[i] - start, sleeps[i]) << i;
    // A grid step late at most, and slack for a loaded host.
    EXPECT_LT(woke[i] - start, sleeps[i] + kGrid + 1s) << i;
  }
  // One timer wakes the three 30 ms sleeps together: none waited for another step.
  EXPECT_LT(woke[2] - woke[0], kGrid);
}

}  // namespace
}  // namespace platform
