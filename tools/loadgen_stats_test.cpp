#include "loadgen_stats.h"

#include <numeric>

#include <gtest/gtest.h>

namespace loadgen {
namespace {

std::vector<std::int64_t> OneTo(std::int64_t n) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 1);
  return v;
}

TEST(PercentileTest, NearestRank) {
  struct Case {
    std::int64_t n;
    double p;
    std::int64_t want;
  } cases[] = {
      {10, 50, 5},        // the median of an even count is the lower middle value
      {1000, 99.9, 999},  // 99.9% of 1000 is rank 999 exactly, not a hair above
      {100, 99, 99},      //
      {10, 99, 10},       // a rank between two values takes the upper one
      {10, 0, 1},         // clamped to the ends
      {10, 100, 10},      //
      {1, 50, 1},         //
      {0, 50, 0},         // nothing stored
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Percentile(OneTo(c.n), c.p), c.want) << "n=" << c.n << " p=" << c.p;
  }
}

TEST(SummarizeTest, RateOverStoredWindowAndLatencyFromEachCandle) {
  // Stored 1 s apart over a 2 s window; published at different times.
  std::vector<Arrival> a = {
      {1'000'000'000, 1'005'000'000},  // 5 ms
      {1'990'000'000, 2'005'000'000},  // 15 ms
      {2'995'000'000, 3'005'000'000},  // 10 ms
  };
  Summary s = Summarize(a);
  EXPECT_EQ(s.stored, 3u);
  EXPECT_DOUBLE_EQ(s.window_s, 2.0);
  EXPECT_DOUBLE_EQ(s.active_s, 2.005);
  EXPECT_DOUBLE_EQ(s.sustained, 1.5);
  EXPECT_DOUBLE_EQ(s.p50_ms, 10);
  EXPECT_DOUBLE_EQ(s.max_ms, 15);
}

TEST(SummarizeTest, OneStoredCandleHasNoRate) {
  Summary s = Summarize({{0, 7'000'000}});
  EXPECT_EQ(s.sustained, 0);
  EXPECT_DOUBLE_EQ(s.p99_ms, 7);
  EXPECT_EQ(Summarize({}).stored, 0u);
}

}  // namespace
}  // namespace loadgen
