#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace loadgen {

// The nearest-rank percentile `p` (0 to 100) of `sorted`, which must be in
// ascending order: the smallest value with at least p% of the values at or
// below it. 0 for an empty list.
std::int64_t Percentile(const std::vector<std::int64_t>& sorted, double p);

// One candle that was found in the store.
struct Arrival {
  std::int64_t published_ns;  // wall clock when it went out
  std::int64_t stored_ns;     // its "lastUpdate"
};

struct Summary {
  std::size_t stored = 0;
  double window_s = 0;                        // first to last stored
  double active_s = 0;                        // first published to last stored
  double sustained = 0;                       // stored per second of the window; 0 when it is empty
  double p50_ms = 0, p99_ms = 0, max_ms = 0;  // stored minus published
};

Summary Summarize(const std::vector<Arrival>& arrivals);

}  // namespace loadgen
