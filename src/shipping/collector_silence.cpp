#include "shipping/collector_silence.h"

#include <algorithm>

namespace core {

void CollectorSilence::Offered(Clock::time_point now) {
  // Read first: once a silence has begun, offers leave the shared value alone.
  if (since_.load(std::memory_order_relaxed) != 0) return;
  Clock::rep none = 0;
  since_.compare_exchange_strong(none, now.time_since_epoch().count(), std::memory_order_relaxed);
}

void CollectorSilence::Answered() { since_.store(0, std::memory_order_relaxed); }

CollectorSilence::Clock::duration CollectorSilence::At(Clock::time_point now) const {
  const Clock::rep since = since_.load(std::memory_order_relaxed);
  if (since == 0) return Clock::duration::zero();
  return std::max(Clock::duration::zero(), now - Clock::time_point(Clock::duration(since)));
}

}  // namespace core
