/*
 * Checks the stochastic RSI in two forms: CalculateStochRSI, which turns a whole list of RSI
 * values into K and D lines, and StochasticRsi, which takes one value at a time and keeps its
 * window between calls. Both place the newest value between the lowest and highest of its window,
 * from 0 to 1.
 */
#include "indicators/stochastic_rsi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace modules {
namespace {

TEST(CalculateStochRSITest, GoldenSeries) {
  struct Case {
    const char* name;
    std::vector<double> rsi;
    std::int64_t period, k, d;
    std::vector<double> want_k, want_d;
    std::string want_err;
  };
  // Period 3 over these gives the raw line 0.5, 1, 0, 1.
  const std::vector<double> mixed = {0, 10, 5, 10, 0, 20};
  // n values give n - period + 1 raw ones, and smoothing over a width w shortens a line by w - 1.
  // Smoothing 0.5, 1, 0, 1 over 3 gives 1.5 / 3 = 0.5 and 2 / 3. A flat window has no range to
  // divide by and counts as 0.
  const std::vector<Case> cases = {
      {"rising", {10, 20, 30}, 2, 1, 1, {1, 1}, {1, 1}, ""},
      {"falling", {30, 20, 10}, 2, 1, 1, {0, 0}, {0, 0}, ""},
      {"flat windows", {5, 5, 5}, 2, 1, 1, {0, 0}, {0, 0}, ""},
      // A width of 3 over two values leaves them as they are.
      {"too short to smooth", {10, 20, 30}, 2, 3, 3, {1, 1}, {1, 1}, ""},
      {"D smooths K", mixed, 3, 1, 3, {0.5, 1, 0, 1}, {0.5, 2.0 / 3}, ""},
      {"K smoothed, D too short", mixed, 3, 3, 3, {0.5, 2.0 / 3}, {0.5, 2.0 / 3}, ""},
      {"one window", {1, 3}, 2, 3, 3, {1}, {1}, ""},
      {"too few values", {10}, 2, 1, 1, {}, {}, "not enough data to calculate StochRSI"},
      {"a period of 0", {10, 20}, 0, 1, 1, {}, {}, "StochRSI period must be at least 1"},
  };
  for (const Case& c : cases) {
    auto [lines, err] = CalculateStochRSI(c.rsi, c.period, c.k, c.d);
    EXPECT_EQ(err.message(), c.want_err) << c.name;
    // The sizes must match before the loops below, which index the wanted values by the positions
    // of the result.
    ASSERT_EQ(lines.K.size(), c.want_k.size()) << c.name;
    ASSERT_EQ(lines.D.size(), c.want_d.size()) << c.name;
    for (std::size_t i = 0; i < lines.K.size(); ++i)
      EXPECT_DOUBLE_EQ(lines.K[i], c.want_k[i]) << c.name;
    for (std::size_t i = 0; i < lines.D.size(); ++i)
      EXPECT_DOUBLE_EQ(lines.D[i], c.want_d[i]) << c.name;
  }
}

// The value keeps the last `period` RSI values only, and refuses one no RSI
// can be (NaN included) without changing its window.
TEST(StochasticRsiTest, SlidesOverThePeriodAndRefusesWhatIsNoRsi) {
  struct Step {
    double rsi;
    bool refused;
    bool initialized;
    double value;  // when initialized
  };
  // The steps build on each other. Had the refused values entered, the 20 after them would see -1,
  // 100.5, 20 and give about 0.21 instead of 0. The last two steps show that 100 and 0 themselves
  // are accepted.
  const Step steps[] = {
      {10, false, false, 0},
      {30, false, false, 0},
      {20, false, true, 0.5},  // window 10 30 20
      {40, false, true, 1},    // 30 20 40
      {std::numeric_limits<double>::quiet_NaN(), true, true, 1},
      {-1, true, true, 1},
      {100.5, true, true, 1},
      {20, false, true, 0},  // 20 40 20: the newest is the lowest
      {20, false, true, 0},  // 40 20 20
      {20, false, true, 0},  // all equal
      {100, false, true, 1},
      {0, false, true, 0},
  };
  StochasticRsi stochastic(3);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(i);
    const platform::Error err = stochastic.Update(step.rsi);
    EXPECT_EQ(err.kind(),
              step.refused ? platform::Error::Kind::kRefused : platform::Error::Kind::kNone);
    ASSERT_EQ(stochastic.Initialized(), step.initialized);
    // Before three values are in there is nothing to compare, and the 0 in the first two steps is
    // only a filler.
    if (step.initialized) {
      EXPECT_DOUBLE_EQ(stochastic.Value(), step.value);
    }
  }
}

}  // namespace
}  // namespace modules
