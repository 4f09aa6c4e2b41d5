#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// A count that only its owner's thread changes and any thread may read (the
// metrics, a stop on another shard). A plain load and store rather than a
// locked read-modify-write, since there is one writer.
class OwnedCount {
 public:
  void Add(std::uint64_t n = 1) { Set(value() + n); }
  void Remove(std::uint64_t n = 1) { Set(value() - n); }
  void Set(std::uint64_t n) { value_.store(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

}  // namespace platform
