#include "indicators/wilder_rsi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "indicators/stochastic_rsi.h"
#include "support/textbook_rsi.h"

namespace modules {
namespace {

TEST(CalculateRSITest, GoldenSeries) {
  struct Case {
    const char* name;
    std::vector<double> prices;
    std::int64_t period;
    std::vector<double> want;
    std::string want_err;
  };
  std::vector<double> rising;
  for (int i = 1; i <= 15; ++i) rising.push_back(i);
  const std::vector<Case> cases = {
      {"strictly rising", rising, 14, {100}, ""},
      // Zero loss wins over zero gain.
      {"constant", {5, 5, 5, 5, 5, 5}, 3, {100, 100, 100}, ""},
      {"one value from period + 1 prices", {1, 2, 1}, 2, {50}, ""},
      // Seed gain 0, loss 1; then +1 once: gain 0.5, loss 0.5.
      {"down, flat, up", {4, 2, 2, 3}, 2, {0, 50}, ""},
      // Seed over +1 -1 +2: gain 1, loss 1/3; then -1: gain 2/3, loss 5/9.
      // Were the +2 smoothed in again, the second value would be 600/7.
      {"the seed's last change enters once", {10, 11, 10, 12, 11}, 3, {75, 600.0 / 11}, ""},
      {"exactly period prices",
       std::vector<double>(14, 1),
       14,
       {},
       "not enough data to calculate RSI"},
      {"no prices", {}, 1, {}, "not enough data to calculate RSI"},
      {"a period of 0", {1, 2, 3}, 0, {}, "RSI period must be at least 1"},
  };
  for (const Case& c : cases) {
    auto [rsi, err] = CalculateRSI(c.prices, c.period);
    EXPECT_EQ(err.message(), c.want_err) << c.name;
    ASSERT_EQ(rsi.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < rsi.size(); ++i) EXPECT_DOUBLE_EQ(rsi[i], c.want[i]) << c.name << i;
  }
}

// Closes of a seeded random walk in cents, flat steps included.
std::vector<double> RandomWalk(std::size_t length) {
  std::mt19937_64 gen(20261220);
  std::normal_distribution<double> step(0, 0.01);
  std::vector<double> closes = {100};
  while (closes.size() < length) {
    closes.push_back(std::round(closes.back() * std::exp(step(gen)) * 100) / 100);
  }
  return closes;
}

// Every window of 2N closes, as the service reads them: N values equal to the
// textbook ones, and the stochastic RSI over those N.
TEST(CalculateRSITest, TextbookWilderOnEveryWindowOfARandomWalk) {
  const std::vector<double> walk = RandomWalk(400);
  for (const std::size_t n : {14u, 12u, 24u}) {
    int windows = 0;
    for (std::size_t first = 0; first + 2 * n <= walk.size(); ++first, ++windows) {
      const std::vector<double> closes(walk.begin() + static_cast<std::ptrdiff_t>(first),
                                       walk.begin() + static_cast<std::ptrdiff_t>(first + 2 * n));
      const std::vector<double> want = test_support::TextbookRsi(closes, n);
      const auto [rsi, err] = CalculateRSI(closes, static_cast<std::int64_t>(n));
      ASSERT_TRUE(err.ok()) << err.message();
      ASSERT_EQ(rsi.size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_NEAR(rsi[i], want[i], 1e-9) << "N " << n << " window " << first << " value " << i;
      }
      const auto [lines, stoch_err] = CalculateStochRSI(rsi, static_cast<std::int64_t>(n), 3, 3);
      ASSERT_TRUE(stoch_err.ok()) << stoch_err.message();
      ASSERT_EQ(lines.K.size(), 1u);
      ASSERT_NEAR(lines.K[0], test_support::TextbookStochastic(want), 1e-9)
          << "N " << n << " window " << first;
      ASSERT_EQ(lines.D, lines.K);
    }
    EXPECT_GT(windows, 350) << n;
  }
}

// The value itself: Initialized once `period` changes were seen, and a close
// that is no finite number refused without touching what came before, so the
// series goes on as if it had not come.
TEST(WilderRsiTest, RefusesCloseThatIsNoNumberAndGoesOnAsWithoutIt) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> closes = {10, 11, 10, 12, 11};
  for (const double bad : {nan, inf, -inf}) {
    WilderRsi clean(3);
    WilderRsi with_bad(3);
    std::vector<bool> initialized;
    for (std::size_t i = 0; i < closes.size(); ++i) {
      if (i == 2) {
        const platform::Error err = with_bad.Update(bad);
        EXPECT_EQ(err.kind(), platform::Error::Kind::kRefused) << bad;
      }
      ASSERT_TRUE(clean.Update(closes[i]).ok());
      ASSERT_TRUE(with_bad.Update(closes[i]).ok());
      initialized.push_back(with_bad.Initialized());
      if (clean.Initialized()) {
        EXPECT_EQ(with_bad.Value(), clean.Value()) << bad << " " << i;
      }
    }
    EXPECT_EQ(initialized, (std::vector<bool>{false, false, false, true, true})) << bad;
    EXPECT_DOUBLE_EQ(with_bad.Value(), 600.0 / 11);
    // The list refuses the whole series rather than leave a gap in it.
    std::vector<double> series = closes;
    series[2] = bad;
    EXPECT_EQ(CalculateRSI(series, 3).second.kind(), platform::Error::Kind::kRefused) << bad;
  }
}

}  // namespace
}  // namespace modules
