#pragma once

#include <chrono>
#include <random>

namespace platform::redis {

// Delays between connection attempts: from `first`, doubling up to `max`, each
// drawn at random from its upper half so that many clients of one server do
// not dial in step.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max);

  // The delay before the next attempt; each call doubles the base.
  std::chrono::milliseconds Next();
  // After a connection that worked: the next delay is short again.
  void Reset() { base_ = first_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds max_;
  std::chrono::milliseconds base_;
  std::minstd_rand random_;
};

}  // namespace platform::redis
