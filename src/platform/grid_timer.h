#pragma once

#include <chrono>
#include <map>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace platform {

// Sleeps that end on a grid of the steady clock: a sleep ends at the first
// grid point at or after its due time, so that sleeps due close together end
// in one pass of the loop and the commands their tasks send leave in one
// write, rather than one wake-up, one write and one reply read each. There is
// one timer per grid point in use, however many tasks sleep until it, and at
// most the longest sleep divided by the grid of them. For the tasks of one
// io_context thread.
class GridTimer {
 public:
  using Clock = std::chrono::steady_clock;

  GridTimer(boost::asio::any_io_executor executor, Clock::duration grid);

  // Resumes the caller at least `duration` later and less than a grid step
  // after that; at once, without suspending, for a duration of zero or less.
  boost::asio::awaitable<void> SleepFor(Clock::duration duration);

  // Grid points with sleepers or not yet passed.
  std::size_t size() const { return points_.size(); }

 private:
  boost::asio::any_io_executor executor_;
  Clock::duration grid_;
  std::map<Clock::time_point, std::shared_ptr<boost::asio::steady_timer>> points_;
};

}  // namespace platform
