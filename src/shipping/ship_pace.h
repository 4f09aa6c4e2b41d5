#pragma once

#include <atomic>
#include <chrono>

namespace core {

// When the process's next shipment request may start. The shipping consumer
// of every thread claims its starts here, so that the threads together start
// no more requests than the pace allows one of them.
class ShipPace {
 public:
  using Clock = std::chrono::steady_clock;

  // A start for a request about to go: now, or `pace` after the start
  // claimed last, whichever is later.
  Clock::time_point Claim(std::chrono::milliseconds pace);

 private:
  std::atomic<Clock::rep> next_{0};
};

}  // namespace core
