/*
 * Checks MakeMaX against candles placed in a real store: it reads the window that ends at the
 * trigger candle, averages the closes and hands one sample on. The result pairs an error with a
 * shortfall, while RunTaking also collects the samples that were handed on. The tests separate a
 * full window, a partly usable one, one whose candles are gone, a trigger without data and a read
 * that fails.
 */
#include "modules/max.h"

#include <gtest/gtest.h>

#include "core/log_capture.h"
#include "modules/indicator_fixture.h"

namespace modules {
namespace {

using platform::json::Value;

// The sorted set that indexes the 1m candles of INST1; MakeMaX also names it in its shortfall
// error.
constexpr const char* kSet = "candle1m|INST1|sortedSet";

class MakeMaXTest : public test_support::IndicatorTest {
 protected:
  MakeMaXTest() : t0_(RecentStart(1)) {}

  // The seven newest aligned 1m starts up to t0_, oldest first.
  std::int64_t Slot(int i) const { return t0_ - (6 - i) * kMinute; }

  // Taken once per test, so all slots are measured from the same start even if the clock passes a
  // minute: Slot(6) is t0_ and Slot(0) is six minutes earlier.
  std::int64_t t0_;
};

TEST_F(MakeMaXTest, AveragesTheSevenNewestClosesAndHandsTheSampleOn) {
  StoreSeries("1m", Slot(0), 1, {"1", "2", "3", "4", "5", "6", "7"});
  Store(*CandleAt("1m", t0_ - 7 * kMinute, "100"), t0_ - 7 * kMinute);  // one period too old
  auto trigger = CandleAt("1m", t0_);
  test_support::LogCapture log;
  auto [result, taken] = RunTaking(MakeMaX(core_, *trigger, 7));
  ASSERT_TRUE(result.first.ok()) << result.first.message();
  EXPECT_EQ(result.second, 0);
  ASSERT_EQ(taken.maxs.size(), 1u);
  const core::MaX& max = *taken.maxs[0];
  // (1+2+...+7)/7 = 4. Had the eighth candle with its close of 100 been counted, the average would
  // be 128/8 = 16.
  EXPECT_EQ(max.AvgVal, 4);
  EXPECT_EQ(max.Count, 7);
  EXPECT_EQ(max.Ts, t0_);
  // The sample's Data holds the start time, the average and the count, in that order.
  EXPECT_EQ(max.Data, (std::vector<Value>{Value(t0_), Value(4.0), Value(7.0)}));
  EXPECT_EQ(max.KeyName, "candle1m|INST1|ts:" + std::to_string(t0_));
  EXPECT_EQ(max.InstID, "INST1");
  EXPECT_EQ(max.Period, "1m");
  EXPECT_EQ(max.From, "upstream");
  EXPECT_EQ(max.Timestamp, core::Int64ToTime(t0_).first);
  EXPECT_TRUE(max.Id.empty());
  EXPECT_TRUE(max.LastUpdate.IsZero());
  EXPECT_EQ(log.Count("max tm:" + platform::time::FormatForLog(max.Timestamp)), 1) << log.Text();
}

// Every close that cannot be averaged, or is not positive, leaves a shortfall.
TEST_F(MakeMaXTest, TooFewPositiveClosesReturnTheShortfall) {
  struct Case {
    const char* name;
    std::vector<std::string> closes;  // for slots 1..6 (slot 0 below)
    std::optional<std::vector<Value>> slot0_data;
    std::int64_t want_shortfall;
  };
  // Puts the start time in front, so the close lands at index 4, after open, high and low.
  auto data0 = [&](std::vector<Value> rest) {
    rest.insert(rest.begin(), Value(std::to_string(Slot(0))));
    return rest;
  };
  // The shortfall is 7 minus the closes that counted. In the last case slot 0 is missing and -7 is
  // skipped, which leaves five closes and a shortfall of 2.
  const std::vector<Case> cases = {
      {"six of seven stored", {"2", "3", "4", "5", "6", "7"}, std::nullopt, 1},
      {"a zero close", {"2", "3", "4", "5", "6", "7"}, data0({"1", "2", "0.5", "0", "1"}), 1},
      {"a close that does not parse",
       {"2", "3", "4", "5", "6", "7"},
       data0({"1", "2", "0.5", "abc", "1"}),
       1},
      {"a close that is not text",
       {"2", "3", "4", "5", "6", "7"},
       data0({"1", "2", "0.5", Value(1.0), "1"}),
       1},
      {"a Data without a close", {"2", "3", "4", "5", "6", "7"}, data0({"1", "2", "0.5"}), 1},
      {"a negative close adds no count", {"2", "3", "4", "5", "6", "-7"}, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    // Without this, slot 0 from an earlier case would still be stored and fill the gap that the
    // next case needs.
    Redis({"FLUSHALL"});
    StoreSeries("1m", Slot(1), 1, c.closes);
    if (c.slot0_data) {
      auto slot0 = CandleAt("1m", Slot(0));
      slot0->Data = *c.slot0_data;
      Store(*slot0, Slot(0));
    }
    auto [result, taken] = RunTaking(MakeMaX(core_, *CandleAt("1m", t0_), 7));
    EXPECT_EQ(result.first.message(),
              std::string("no enough source to calculate maX, setName: ") + kSet)
        << c.name;
    EXPECT_EQ(result.second, c.want_shortfall) << c.name;
    EXPECT_TRUE(taken.maxs.empty()) << c.name;
  }
}

TEST_F(MakeMaXTest, NothingToAverageMakesNothing) {
  // Members whose keys have expired: the read succeeds with no candles.
  Redis({"ZADD", kSet, std::to_string(t0_), "candle1m|INST1|ts:" + std::to_string(t0_)});
  test_support::LogCapture log;
  auto [result, taken] = RunTaking(MakeMaX(core_, *CandleAt("1m", t0_), 7));
  EXPECT_TRUE(result.first.ok()) << result.first.message();
  // No candles at all is neither an error nor a shortfall of 7, unlike a window that is only
  // partly filled.
  EXPECT_EQ(result.second, 0);
  EXPECT_TRUE(taken.maxs.empty());
  EXPECT_EQ(log.Count("max tm:"), 0);
}

TEST_F(MakeMaXTest, ACandleWithoutDataIsRefused) {
  auto candle = CandleAt("1m", t0_);
  // A missing Data and an empty one are both refused, but the message shows which it was.
  const std::pair<std::optional<std::vector<Value>>, const char*> cases[] = {
      {std::nullopt, "data is block: null"}, {std::vector<Value>{}, "data is block: []"}};
  for (const auto& [data, want] : cases) {
    candle->Data = data;
    auto [result, taken] = RunTaking(MakeMaX(core_, *candle, 7));
    EXPECT_EQ(result.first.message(), want);
    EXPECT_EQ(result.second, 0);
    EXPECT_TRUE(taken.maxs.empty());
  }
}

TEST_F(MakeMaXTest, AFailedReadIsReturned) {
  // A window without members fails the read (the store refuses an empty MGET).
  auto [result, taken] = RunTaking(MakeMaX(core_, *CandleAt("1m", t0_), 7));
  EXPECT_FALSE(result.first.ok());
  EXPECT_EQ(result.second, 0);
  EXPECT_TRUE(taken.maxs.empty());
}

}  // namespace
}  // namespace modules
