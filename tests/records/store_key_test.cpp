/*
 * Pins the exact text of the keys for samples, sets, tickers, plates and running records, and
 * checks the ways back: from a sample key to the name of its set, and from a set name to its
 * period.
 */
#include "records/store_key.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace core::store_key {
namespace {

// The layout is stored data: a change here must be a deliberate migration.
TEST(StoreKeyTest, SpellsTheStoredLayout) {
  struct Case {
    // Holds the built key itself, so it outlives the expression that made it.
    std::string built;
    const char* stored;
  };
  const Case cases[] = {
      {Candle("1m", "BTC-USDT", 1700000000000), "candle1m|BTC-USDT|ts:1700000000000"},
      {Reference(Candle("1m", "BTC-USDT", 1)), "candle1m|BTC-USDT|ts:1|refer"},
      {CandleSet("4H", "BTC-USDT"), "candle4H|BTC-USDT|sortedSet"},
      {MovingAverage(7, "5m", "ETH-USDT", 60000), "ma7|candle5m|ETH-USDT|ts:60000"},
      {MovingAverageSet(30, "5m", "ETH-USDT"), "ma30|candle5m|ETH-USDT|sortedSet"},
      {Ticker("BTC-USDT"), "BTC-USDT|tickerInfo"},
      {Plate("BTC-USDT"), "BTC-USDT|plate"},
      {RunningRecord("BTC-USDT", "15m"), "BTC-USDT|15m|candleData"},
      {RunningVolume("BTC-USDT", "15m"), "BTC-USDT|15m|candleVolume"},
      {PreviousRunningRecord("BTC-USDT", "15m"), "BTC-USDT|15m|previousCandleData"},
      {PreviousRunningVolume("BTC-USDT", "15m"), "BTC-USDT|15m|previousCandleVolume"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.built, c.stored);
}

TEST(StoreKeyTest, SampleKeysLeadToTheirSets) {
  // The time, here 5, is dropped and the set suffix takes its place; a moving average also keeps
  // its count 7.
  EXPECT_EQ(SetOfSample(Candle("1m", "X", 5)), CandleSet("1m", "X"));
  EXPECT_EQ(SetOfSample(MovingAverage(7, "1m", "X", 5)), MovingAverageSet(7, "1m", "X"));
}

TEST(StoreKeyTest, PeriodsAreReadBackFromSetNames) {
  struct Case {
    const char* set_name;
    // An empty string means the candle prefix is there with no period after it, while nullopt
    // means the name is not of this kind.
    std::optional<std::string> candle_period;
    std::optional<std::string> average_period;
  };
  const Case cases[] = {
      {"candle15m|X|sortedSet", "15m", std::nullopt},
      {"ma7|candle1H|X|sortedSet", std::nullopt, "1H"},
      {"candle|X|sortedSet", "", std::nullopt},
      {"X|tickerInfo", std::nullopt, std::nullopt},
      {"ma7", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Both readers get each name, so a moving-average set must not pass for a candle set although
    // it contains candle1H.
    EXPECT_EQ(PeriodOfCandleSet(c.set_name), c.candle_period) << c.set_name;
    EXPECT_EQ(PeriodOfMovingAverageSet(c.set_name), c.average_period) << c.set_name;
  }
}

}  // namespace
}  // namespace core::store_key
