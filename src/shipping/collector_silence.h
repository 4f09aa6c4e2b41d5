#pragma once

#include <atomic>
#include <chrono>

namespace core {

// How long the collector has left this process's shipments unanswered: from
// the first record offered for shipping (queued or dropped) since its last
// answer. Shared by every thread's shipping, any of which may call it.
class CollectorSilence {
 public:
  using Clock = std::chrono::steady_clock;

  // A record was offered for shipping at `now`.
  void Offered(Clock::time_point now);
  // The collector answered a request, whatever its status.
  void Answered();
  // Zero when every record offered so far came before an answer.
  Clock::duration At(Clock::time_point now) const;

 private:
  // Clock::rep of the first record offered since the last answer; 0: none.
  std::atomic<Clock::rep> since_{0};
};

}  // namespace core
