/*
 * Draws each delay at random from a base that grows with every call up to a cap.
 */
#include "platform/redis/backoff.h"

#include <algorithm>

namespace platform::redis {

Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max)
    : first_(first), max_(max), base_(first), random_(std::random_device{}()) {}

std::chrono::milliseconds Backoff::Next() {
  // Saved before doubling: with first 100 and max 300, draws span 50-100, 100-200, then 150-300.
  const auto base = base_;
  base_ = std::min(base_ * 2, max_);
  std::uniform_int_distribution<std::chrono::milliseconds::rep> pick(base.count() / 2,
                                                                     base.count());
  return std::chrono::milliseconds(pick(random_));
}

}  // namespace platform::redis
