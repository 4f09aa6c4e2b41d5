#include "soft_candles/soft_candle_fold.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/parse_number.h"
#include "support/scoped_env.h"

namespace modules {
namespace {

namespace json = platform::json;
using json::Value;

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kStart = 1'735'689'600'000;  // a 5m period: minutes 0 to 4
constexpr SoftPeriod kPeriod{kStart, kStart + 4 * kMinuteMs};

// A minute as upstream sends it (nine texts, the last its confirmation), or
// as a ticker makes it (seven, "-1" for what it does not know).
std::vector<Value> Upstream(int minute, const char* open, const char* high, const char* low,
                            const char* close, const char* base, const char* quote,
                            const char* confirm = "0") {
  return {Value(std::to_string(kStart + minute * kMinuteMs)),
          Value(open),
          Value(high),
          Value(low),
          Value(close),
          Value(base),
          Value(quote),
          Value("0"),
          Value(confirm)};
}
std::vector<Value> Ticker(int minute, const char* last) {
  return {Value(std::to_string(kStart + minute * kMinuteMs)),
          Value("-1"),
          Value("-1"),
          Value("-1"),
          Value(last),
          Value("-1"),
          Value("-1")};
}

// A record's elements as texts: positions 1 to 6, then its confirmation when it has one.
std::vector<std::string> Prices(const std::vector<Value>& data) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < data.size(); ++i) {
    if (i == 7) continue;  // carried from the latest minute
    const std::string* text = data[i].if_string();
    out.push_back(text ? *text : json::Encode(data[i]));
  }
  return out;
}

double Number(const Value& value) { return platform::ParseFloat64(*value.if_string()).first; }

void ExpectCandle(const std::vector<Value>& data) {
  const double open = Number(data[1]), high = Number(data[2]), low = Number(data[3]),
               close = Number(data[4]);
  EXPECT_LE(low, open);
  EXPECT_LE(low, close);
  EXPECT_LE(open, high);
  EXPECT_LE(close, high);
}

struct Step {
  const char* name;
  std::vector<Value> minute;
  std::vector<std::string> conventional;  // open, high, low, close, base, quote[, confirmation]
  std::vector<std::string> closes;
};

// One period's minutes, in the order a live feed may send them: the open
// moves to an earlier minute arriving late, the range takes every wick, the
// close and volumes follow the latest minute, and only the last minute's
// confirmation confirms the period. Under the closes rule the same minutes give
// what soft candles always gave.
TEST(SoftCandleFold, FoldsEachMinuteIntoItsPeriod) {
  const Step steps[] = {
      {"first minute to arrive",
       Upstream(1, "10", "11", "9", "10.5", "1", "10"),
       {"10", "11", "9", "10.5", "1", "10", "0"},
       {"10.5", "10.5", "10.5", "10.5", "1", "10", "0"}},
      {"its update",
       Upstream(1, "10", "11.5", "9", "11.2", "2", "20"),
       {"10", "11.5", "9", "11.2", "2", "20", "0"},
       {"10.5", "11.2", "10.5", "11.2", "2", "20", "0"}},
      {"an earlier minute, late: it opens the period",
       Upstream(0, "9.8", "10.2", "8.5", "10", "5", "50"),
       {"9.8", "11.5", "8.5", "11.2", "2", "20", "0"},
       {"10.5", "11.2", "10", "11.2", "2", "20", "0"}},
      {"a ticker minute: its close stands for its open, high and low",
       Ticker(2, "12.5"),
       {"9.8", "12.5", "8.5", "12.5", "2", "20"},
       {"10.5", "12.5", "10", "12.5", "2", "20"}},
      {"an 8-decimal volume",
       Upstream(3, "12.4", "13", "12", "12.2", "0.00000001", "0.1"),
       {"9.8", "13", "8.5", "12.2", "2.00000001", "20.1", "0"},
       {"10.5", "12.5", "10", "12.2", "2.00000001", "20.1", "0"}},
      {"the last minute, not yet confirmed",
       Upstream(4, "12.2", "12.3", "7", "8", "0.1", "0.2"),
       {"9.8", "13", "7", "8", "2.10000001", "20.3", "0"},
       {"10.5", "12.5", "8", "8", "2.10000001", "20.3", "0"}},
      {"the last minute confirmed",
       Upstream(4, "12.2", "12.3", "7", "8.1", "0.2", "0.3", "1"),
       {"9.8", "13", "7", "8.1", "2.20000001", "20.4", "1"},
       {"10.5", "12.5", "8", "8.1", "2.20000001", "20.4", "1"}},
      {"an earlier minute re-sent with a higher wick",
       Upstream(1, "10", "14", "9", "11.5", "3", "30"),
       {"9.8", "14", "7", "8.1", "2.20000001", "20.4", "1"},
       {"10.5", "12.5", "8", "8.1", "2.20000001", "20.4", "1"}},
  };
  for (const SoftCandlePrices prices :
       {SoftCandlePrices::kConventional, SoftCandlePrices::kCloses}) {
    const bool conventional = prices == SoftCandlePrices::kConventional;
    SoftCandleFold fold(prices, kPeriod);
    EXPECT_FALSE(fold.Built());
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(conventional ? "conventional: " : "closes: ") + step.name);
      const platform::Error err = fold.Update(step.minute);
      ASSERT_TRUE(err.ok()) << err.message();
      PeriodFold next = *fold.Built();
      EXPECT_EQ(next.Data[0], Value(std::to_string(kStart)));
      EXPECT_EQ(Prices(next.Data), conventional ? step.conventional : step.closes);
      ExpectCandle(next.Data);
      // What is kept beside the record goes through the store as its JSON:
      // the fold goes on from what a read gives back.
      ASSERT_TRUE(json::Decode(json::Encode(next.Minutes), next.Minutes).ok());
      fold = SoftCandleFold(prices, kPeriod, std::move(next));
    }
  }
}

TEST(SoftCandleFold, ANewPeriodOpensWithItsFirstMinute) {
  struct Case {
    const char* name;
    std::vector<Value> minute;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"upstream minute",
       Upstream(3, "5", "6", "4", "5.5", "2.50", "10", "1"),
       {"5", "6", "4", "5.5", "2.5", "10", "0"}},
      {"ticker minute", Ticker(0, "0.5"), {"0.5", "0.5", "0.5", "0.5", "-1", "-1"}},
      // What no sound feed sends still gives a candle.
      {"a high below the close",
       Upstream(0, "5", "5.2", "4", "5.5", "1", "1"),
       {"5", "5.5", "4", "5.5", "1", "1", "0"}},
      {"the last minute, confirmed",
       Upstream(4, "5", "6", "4", "5.5", "1", "1", "1"),
       {"5", "6", "4", "5.5", "1", "1", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoftCandleFold fold(SoftCandlePrices::kConventional, kPeriod);
    const platform::Error err = fold.Update(c.minute);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(Prices(fold.Built()->Data), c.want);
    EXPECT_EQ(fold.Built()->Minutes.OpenMinute, std::stoll(*c.minute[0].if_string()));
  }
}

// The fold refuses what would break low <= open, close <= high rather than
// store it: a close that is no number, or a stored record that holds one. A
// refused update leaves the fold as it was.
TEST(SoftCandleFold, RefusesPricesThatAreNoCandle) {
  SoftCandleFold opened(SoftCandlePrices::kConventional, kPeriod);
  ASSERT_TRUE(opened.Update(Upstream(0, "5", "6", "4", "5.5", "1", "1")).ok());
  const PeriodFold good = *opened.Built();
  for (const SoftCandlePrices prices :
       {SoftCandlePrices::kConventional, SoftCandlePrices::kCloses}) {
    SoftCandleFold fold(prices, kPeriod, good);
    const platform::Error close_err = fold.Update(Upstream(1, "5", "6", "4", "abc", "1", "1"));
    EXPECT_EQ(close_err.message(), R"(prices out of order: low "4" open "5" close "abc" high "6")");
    EXPECT_EQ(close_err.kind(), platform::Error::Kind::kRefused);
    EXPECT_EQ(fold.Built()->Data, good.Data);
    PeriodFold broken = good;
    broken.Data[1] = Value("x");
    SoftCandleFold from_broken(prices, kPeriod, broken);
    EXPECT_FALSE(from_broken.Update(Upstream(1, "5", "6", "4", "5", "1", "1")).ok());
    EXPECT_EQ(from_broken.Built()->Data, broken.Data);
  }
  // Nor does a first minute whose close is no number open the period.
  SoftCandleFold empty(SoftCandlePrices::kConventional, kPeriod);
  EXPECT_FALSE(empty.Update(Upstream(0, "5", "6", "4", "abc", "1", "1")).ok());
  EXPECT_FALSE(empty.Built());
}

TEST(SoftCandleFold, TheClosesRuleIsChosenByItsSetting) {
  test_support::ScopedEnv env;
  env.Unset("VORKA_SOFT_CANDLE_PRICES");
  EXPECT_EQ(SoftCandlePricesSetting(), SoftCandlePrices::kConventional);
  for (auto [value, want] : {std::pair{"", SoftCandlePrices::kConventional},
                             std::pair{"closes", SoftCandlePrices::kCloses},
                             std::pair{"Closes", SoftCandlePrices::kConventional},
                             std::pair{"conventional", SoftCandlePrices::kConventional}}) {
    env.Set("VORKA_SOFT_CANDLE_PRICES", value);
    EXPECT_EQ(SoftCandlePricesSetting(), want) << value;
  }
}

}  // namespace
}  // namespace modules
