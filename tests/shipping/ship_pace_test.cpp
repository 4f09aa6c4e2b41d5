/*
 * Checks the pace that shipments share: Claim returns the time at which the caller may start,
 * spaced from the starts already claimed, from whichever thread they came.
 */
#include "shipping/ship_pace.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = core::ShipPace::Clock;

// Threads that ship at once share one pace: no two starts closer than it.
TEST(ShipPaceTest, StartsClaimedFromSeveralThreadsKeepThePaceAmongThemAll) {
  core::ShipPace pace;
  constexpr int kThreads = 4;
  constexpr int kClaims = 50;
  std::vector<std::vector<Clock::time_point>> starts(kThreads);
  std::vector<std::thread> threads;
  const auto before = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends to its own vector, so no lock is needed; the outer vector has its full
    // size beforehand, so the references stay valid.
    threads.emplace_back([&pace, &mine = starts[t]] {
      for (int i = 0; i < kClaims; ++i) mine.push_back(pace.Claim(5ms));
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<Clock::time_point> all;
  for (const auto& mine : starts) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kClaims));
  EXPECT_GE(all.front(), before);
  EXPECT_LE(all.front(), Clock::now());  // the first goes at once
  // 200 starts have 199 gaps, so together they span at least 995 ms.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i] - all[i - 1], 5ms) << i;
}

TEST(ShipPaceTest, AClaimAfterAQuietSpellStartsAtOnce) {
  core::ShipPace pace;
  const auto first = pace.Claim(5ms);
  // Longer than the pace, so the next slot has already passed.
  std::this_thread::sleep_for(20ms);
  const auto now = Clock::now();
  const auto second = pace.Claim(5ms);
  EXPECT_GE(second - first, 20ms);
  EXPECT_LE(second, Clock::now());
  EXPECT_GE(second, now);
}

}  // namespace
