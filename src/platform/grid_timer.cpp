/*
 * Rounds each sleep up to a grid point and lets sleepers with the same point wait on one shared
 * timer, dropping passed points on later calls.
 */
#include "platform/grid_timer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

// A grid of zero or less becomes one clock tick, so the division in SleepFor never divides by
// zero.
GridTimer::GridTimer(boost::asio::any_io_executor executor, Clock::duration grid)
    : executor_(std::move(executor)),
      grid_(grid > Clock::duration::zero() ? grid : Clock::duration(1)) {}

boost::asio::awaitable<void> GridTimer::SleepFor(Clock::duration duration) {
  if (duration <= Clock::duration::zero()) co_return;
  const Clock::time_point now = Clock::now();
  // Points passed have woken their sleepers, who hold their timers meanwhile.
  while (!points_.empty() && points_.begin()->first < now) points_.erase(points_.begin());
  const Clock::duration due = (now + duration).time_since_epoch();
  // Rounds up: with a grid of 10, due 41 gives 50 and due 40 stays 40.
  const Clock::time_point point((due + grid_ - Clock::duration(1)) / grid_ * grid_);
  std::shared_ptr<boost::asio::steady_timer>& slot = points_[point];
  if (!slot) slot = std::make_shared<boost::asio::steady_timer>(executor_, point);
  // A later call may erase the map entry before this sleeper resumes, so it holds its own
  // reference.
  const std::shared_ptr<boost::asio::steady_timer> timer = slot;
  co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace platform
