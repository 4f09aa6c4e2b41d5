/*
 * Hands out request start times spaced by the pace, using one atomic value shared by all threads
 * and no lock.
 */
#include "shipping/ship_pace.h"

#include <algorithm>

namespace core {

ShipPace::Clock::time_point ShipPace::Claim(std::chrono::milliseconds pace) {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  const Clock::rep step = std::chrono::duration_cast<Clock::duration>(pace).count();
  Clock::rep next = next_.load(std::memory_order_relaxed);
  Clock::rep start = 0;
  // A failed exchange reloads `next`, so the start is worked out again. With a pace of 100, now
  // 950 and next 1000, the claim is 1000 and next becomes 1100; at now 2000 it is 2000, as idle
  // time earns no burst.
  do {
    start = std::max(now, next);
  } while (!next_.compare_exchange_weak(next, start + step, std::memory_order_relaxed));
  return Clock::time_point(Clock::duration(start));
}

}  // namespace core
