/*
 * Turns candles' publish and store times into throughput and latency figures: one pass gathers
 * latencies and time bounds, then a sort lets percentiles and the maximum be read by position.
 */
#include "loadgen_stats.h"

#include <algorithm>
#include <cmath>

namespace loadgen {

std::int64_t Percentile(const std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const double n = static_cast<double>(sorted.size());
  // p * n first: 99.9 / 100 * 1000 comes out a hair above 999 and would round the rank up.
  double rank = std::ceil(p * n / 100.0);
  // Ranks count from 1; p = 0 gives rank 0, whose index below would wrap around.
  rank = std::clamp(rank, 1.0, n);
  return sorted[static_cast<std::size_t>(rank) - 1];
}

Summary Summarize(const std::vector<Arrival>& arrivals) {
  Summary s;
  s.stored = arrivals.size();
  if (arrivals.empty()) return s;

  std::vector<std::int64_t> latencies;
  latencies.reserve(arrivals.size());
  // Arrivals may come in any order, so these bounds widen from the first element.
  std::int64_t first_published = arrivals.front().published_ns;
  std::int64_t first_stored = arrivals.front().stored_ns;
  std::int64_t last_stored = first_stored;
  for (const Arrival& a : arrivals) {
    latencies.push_back(a.stored_ns - a.published_ns);
    first_published = std::min(first_published, a.published_ns);
    first_stored = std::min(first_stored, a.stored_ns);
    last_stored = std::max(last_stored, a.stored_ns);
  }
  std::sort(latencies.begin(), latencies.end());

  // Subtracting as integers keeps nanoseconds that a double would round off in present-day epoch
  // times.
  s.window_s = static_cast<double>(last_stored - first_stored) / 1e9;
  s.active_s = static_cast<double>(last_stored - first_published) / 1e9;
  // A single arrival, or equal stored times, leaves the rate at 0.
  if (s.window_s > 0) s.sustained = static_cast<double>(s.stored) / s.window_s;
  s.p50_ms = static_cast<double>(Percentile(latencies, 50)) / 1e6;
  s.p99_ms = static_cast<double>(Percentile(latencies, 99)) / 1e6;
  s.max_ms = static_cast<double>(latencies.back()) / 1e6;
  return s;
}

}  // namespace loadgen
