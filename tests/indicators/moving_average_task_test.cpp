/*
 * Checks both halves of a moving average sample's life against a Redis store. MakeMaX reads the
 * newest closes of the trigger candle's series and hands a sample on; MyMaX::Process stores that
 * sample, ships it and, with the series switch on, loads a plate and may send a notice. The halves
 * share the service counters: MakeMaX counts shortfalls and failures, while a computed sample
 * counts as made only once Process has stored it. Cases that reuse the store flush it first, and
 * counters are compared as differences.
 */
#include "indicators/moving_average_task.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "metrics/service_metrics.h"
#include "series/plate.h"
#include "shipping/ship_queue.h"
#include "shipping/write_log.h"
#include "support/indicator_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace modules {
namespace {

using platform::json::Value;

// Has to equal the set name that MakeMaX builds for INST1 at 1m, as tests plant bad contents under
// it and expect it in the error text.
constexpr const char* kSet = "candle1m|INST1|sortedSet";

class MakeMaXTest : public test_support::IndicatorTest {
 protected:
  MakeMaXTest() : t0_(RecentStart(1)) {}

  // The seven newest aligned 1m starts up to t0_, oldest first.
  std::int64_t Slot(int i) const { return t0_ - (6 - i) * kMinute; }

  // Fixed once per test, so the stored candles and the trigger stay aligned even if a minute
  // passes while the test runs.
  std::int64_t t0_;
};

TEST_F(MakeMaXTest, AveragesTheSevenNewestClosesAndHandsTheSampleOn) {
  // Closes 1 to 7 sum to 28, so the average is 4. If the older close of 100 got in as well, it
  // would be 128 / 8 = 16.
  StoreSeries("1m", Slot(0), 1, {"1", "2", "3", "4", "5", "6", "7"});
  Store(*CandleAt("1m", t0_ - 7 * kMinute, "100"), t0_ - 7 * kMinute);  // one period too old
  auto trigger = CandleAt("1m", t0_);
  test_support::LogCapture log;
  auto [result, taken] = RunTaking(MakeMaX(core_, *trigger, 7));
  ASSERT_TRUE(result.first.ok()) << result.first.message();
  EXPECT_EQ(result.second, 0);
  ASSERT_EQ(taken.maxs.size(), 1u);
  const core::MaX& max = *taken.maxs[0];
  EXPECT_EQ(max.AvgVal, 4);
  EXPECT_EQ(max.Count, 7);
  EXPECT_EQ(max.Ts, t0_);
  EXPECT_EQ(max.Data, (std::vector<Value>{Value(t0_), Value(4.0), Value(7.0)}));
  EXPECT_EQ(max.KeyName, "candle1m|INST1|ts:" + std::to_string(t0_));
  EXPECT_EQ(max.InstID, "INST1");
  EXPECT_EQ(max.Period, "1m");
  EXPECT_EQ(max.From, "upstream");
  EXPECT_EQ(max.Timestamp, core::Int64ToTime(t0_).first);
  // MakeMaX leaves Id and LastUpdate unset.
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
  // Puts the timestamp of slot 0 in front, so a case lists the amounts only and its close is the
  // fourth of them.
  auto data0 = [&](std::vector<Value> rest) {
    rest.insert(rest.begin(), Value(std::to_string(Slot(0))));
    return rest;
  };
  // The shortfall is 7 less the number of positive closes. In the last case slot 0 is missing and
  // slot 6 holds -7, so five closes count and two are short.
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
    // Candles left by the case before could fill slot 0 and hide the shortfall.
    Redis({"FLUSHALL"});
    StoreSeries("1m", Slot(1), 1, c.closes);
    if (c.slot0_data) {
      auto slot0 = CandleAt("1m", Slot(0));
      slot0->Data = *c.slot0_data;
      Store(*slot0, Slot(0));
    }
    auto [result, taken] = RunTaking(MakeMaX(core_, *CandleAt("1m", t0_), 7));
    // The error reads the same whatever kept a close from counting; only the number beside it
    // differs.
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
  // A set with no members at all counts as a shortfall, but members without candles end in
  // success, with neither a sample nor its log line.
  auto [result, taken] = RunTaking(MakeMaX(core_, *CandleAt("1m", t0_), 7));
  EXPECT_TRUE(result.first.ok()) << result.first.message();
  EXPECT_EQ(result.second, 0);
  EXPECT_TRUE(taken.maxs.empty());
  EXPECT_EQ(log.Count("max tm:"), 0);
}

TEST_F(MakeMaXTest, ACandleWithoutDataIsRefused) {
  auto candle = CandleAt("1m", t0_);
  // The message ends in Data as JSON, which tells an unset Data (null) from an empty one ([]).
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
  // The candle set is not a sorted set: the range fails.
  Redis({"SET", "candle1m|INST1|sortedSet", "not a sorted set"});
  auto [result, taken] = RunTaking(MakeMaX(core_, *CandleAt("1m", t0_), 7));
  EXPECT_FALSE(result.first.ok());
  // A zero beside an error marks a failure, where a short series gives the number of closes it
  // lacks.
  EXPECT_EQ(result.second, 0);
  EXPECT_TRUE(taken.maxs.empty());
}

// A series too young for the average is a shortfall, not a failure; a
// sample is not made until it is stored.
TEST_F(MakeMaXTest, CountsAShortSeriesApartFromAFailureAndLeavesMadeToTheStore) {
  core::ServiceMetrics& m = core::Metrics();
  struct Case {
    const char* name;
    // Fills the store for the case. It runs after the flush, so it must write everything the case
    // relies on.
    std::function<void()> store;
    std::optional<std::vector<Value>> trigger_data;  // the trigger's own when unset
    std::uint64_t shortfall, failed;
  };
  const std::vector<Case> cases = {
      {"nothing stored", [] {}, std::nullopt, 1, 0},
      {"six of seven stored",
       [&] {
         StoreSeries("1m", Slot(1), 1, {"2", "3", "4", "5", "6", "7"});
       },
       std::nullopt, 1, 0},
      {"a trigger without Data", [] {}, std::vector<Value>{}, 0, 1},
      {"a failed read",
       [&] {
         Redis({"SET", kSet, "not a sorted set"});
       },
       std::nullopt, 0, 1},
      {"seven stored",
       [&] {
         StoreSeries("1m", Slot(0), 1, {"1", "2", "3", "4", "5", "6", "7"});
       },
       std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Redis({"FLUSHALL"});
    c.store();
    auto trigger = CandleAt("1m", t0_);
    if (c.trigger_data) trigger->Data = *c.trigger_data;
    // The counters live as long as the process and other tests move them too, so only the
    // difference over this run means anything.
    const std::uint64_t made = m.moving_averages_made.Value();
    const std::uint64_t shortfall = m.moving_averages_shortfall.Value();
    const std::uint64_t failed = m.moving_averages_failed.Value();
    auto [result, taken] = RunTaking(MakeMaX(core_, *trigger, 7));
    EXPECT_EQ(m.moving_averages_shortfall.Value() - shortfall, c.shortfall);
    EXPECT_EQ(m.moving_averages_failed.Value() - failed, c.failed);
    // Made stays put even with seven closes stored, because the sample has only been handed on and
    // not yet processed.
    EXPECT_EQ(m.moving_averages_made.Value(), made);
    // Process goes by this flag when it decides whether a sample counts as made or failed.
    for (const auto& max : taken.maxs) EXPECT_TRUE(max->Computed);
  }
}

// Processing a sample: stored, shipped, and with the series switch on put into
// the series, where only a 30-period sample gives a notice.
class MyMaXProcessTest : public test_support::IndicatorTest {
 protected:
  // Sets up what Process works with: 1m as the configured period, a shipping queue, a coaster
  // queue and the keyed mutex. The coaster queue gets capacity 0, so a notice relies on the
  // receiver that the helper below runs.
  MyMaXProcessTest() {
    Configure(R"({"candleDimentions": ["1m"]})");
    core_.Shipments = std::make_unique<core::ShipQueue>(io_.get_executor(), 100);
    core_.CoasterChan = std::make_unique<core::Queue<core::CoasterInfo>>(io_.get_executor(), 0);
    core_.Mu = std::make_unique<platform::KeyedMutex>();
  }

  // Computed is left alone, so the sample passes as a received one unless a test sets the flag. An
  // empty period makes a sample that Process refuses.
  static MyMaX Sample(std::int64_t count, std::string period = "1m") {
    MyMaX wrapper;
    wrapper.MaX.InstID = "INST1";
    wrapper.MaX.Period = std::move(period);
    wrapper.MaX.Count = count;
    wrapper.MaX.Ts = RecentStart(1);
    wrapper.MaX.AvgVal = 4;
    // The average is held twice, in AvgVal and in Data[1]; a test that changes one has to change
    // the other.
    wrapper.MaX.Data = std::vector<Value>{Value(wrapper.MaX.Ts), Value(4.0)};
    return wrapper;
  }

  struct Outcome {
    std::vector<std::shared_ptr<const core::WriteLog>> shipped;
    std::vector<std::shared_ptr<core::CoasterInfo>> notices;
  };

  // Processes `sample` with a receiver on the coaster queue, and returns
  // what reached it and the shipping queue.
  Outcome Process(const MyMaX& sample) {
    Outcome out;
    // The receiver and the driver run side by side. Take collects notices until Drive cancels the
    // queue, which lets the run end; the shipping queue is drained only afterwards.
    test_support::RunAllAsync(io_, Take(*core_.CoasterChan, out.notices), Drive(sample));
    while (core_.Shipments->size() > 0) out.shipped.push_back(core_.Shipments->Take(0));
    return out;
  }

 private:
  // Takes the sample by value, so the coroutine frame owns a copy for as long as it is suspended.
  boost::asio::awaitable<void> Drive(MyMaX sample) {
    sample.Process(core_);
    // Process is not awaited, so the work it starts on the loop gets 300 ms before the receiver is
    // cancelled. A shorter wait could miss a late notice.
    co_await test_support::SleepFor(std::chrono::milliseconds(300));
    core_.CoasterChan->cancel();
  }
};

TEST_F(MyMaXProcessTest, StoresShipsAndNotifiesOnlyForThirtyPeriodsWithTheExactSwitch) {
  struct Case {
    std::int64_t count;
    const char* series_switch;
    bool series;  // expect the plate to be loaded
    std::size_t notices;
  };
  // Only the exact text "true" turns the series on; "True" and an unset variable leave the plate
  // unloaded. With it on, the 7-period sample still loads the plate but gives no notice.
  for (const Case& c : {Case{30, "true", true, 1}, Case{7, "true", true, 0},
                        Case{30, "True", false, 0}, Case{30, nullptr, false, 0}}) {
    SCOPED_TRACE(std::to_string(c.count) + " " + (c.series_switch ? c.series_switch : "unset"));
    test_support::ScopedEnv env;
    if (c.series_switch) {
      env.Set("VORKA_MAKESERIES", c.series_switch);
    } else {
      env.Unset("VORKA_MAKESERIES");
    }
    // A plate left by an earlier case would be counted below even with the switch off.
    core_.PlateMap.clear();
    const MyMaX sample = Sample(c.count);
    const Outcome out = Process(sample);

    // For 30 periods this reads ma30|candle1m|INST1|ts: and the sample's start. It is spelled out
    // here so that a change in the stored key format fails the test.
    const std::string key =
        "ma" + std::to_string(c.count) + "|candle1m|INST1|ts:" + std::to_string(sample.MaX.Ts);
    EXPECT_EQ(RedisInt({"EXISTS", key}), 1);
    ASSERT_EQ(out.shipped.size(), 1u);
    EXPECT_EQ(out.shipped[0]->Tag, "gorvane.log.maX.1m");
    EXPECT_EQ(core_.PlateMap.count("INST1"), c.series ? 1u : 0u);
    ASSERT_EQ(out.notices.size(), c.notices);
    if (c.notices) {
      EXPECT_EQ(out.notices[0]->InstID, "INST1");
      EXPECT_EQ(out.notices[0]->Period, "1m");
      EXPECT_TRUE(out.notices[0]->InsertedNew);
    }
  }
}

TEST_F(MyMaXProcessTest, ASampleThatCannotBeStoredGoesNoFurther) {
  test_support::ScopedEnv env;
  env.Set("VORKA_MAKESERIES", "true");
  // Seven closes of 1e308 sum to infinity, which JSON cannot carry.
  MyMaX overflow = Sample(30);
  overflow.MaX.AvgVal = std::numeric_limits<double>::infinity();
  (*overflow.MaX.Data)[1] = Value(overflow.MaX.AvgVal);
  struct Case {
    const char* name;
    MyMaX sample;
    const char* line;
    int lines;
  };
  const Case cases[] = {
      // Refused before its key is built, which an empty period would spoil.
      {"no period", Sample(30, ""), "level=warning msg=\"maX refused: period ", 1},
      {"infinite average", overflow, "level=error msg=\"max SetToKey err: data is block\"", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check for an empty map below needs a clean start in each case.
    core_.PlateMap.clear();
    test_support::LogCapture log;
    const Outcome out = Process(c.sample);
    EXPECT_EQ(log.Count(c.line), c.lines) << log.Text();
    EXPECT_TRUE(out.shipped.empty());
    EXPECT_TRUE(out.notices.empty());
    EXPECT_TRUE(core_.PlateMap.empty());
    // Counting all keys, rather than looking for one, also catches a sample stored under a
    // malformed name.
    EXPECT_EQ(RedisInt({"DBSIZE"}), 0);
  }
}

// Computed samples count as made once stored, or as failed; received ones
// are no computation of this service.
TEST_F(MyMaXProcessTest, AComputedSampleIsMadeOnceStored) {
  core::ServiceMetrics& m = core::Metrics();
  // Works on a copy, so the sample passed in keeps its own flag.
  const auto computed = [](MyMaX sample) {
    sample.MaX.Computed = true;
    return sample;
  };
  MyMaX overflow = Sample(7);
  overflow.MaX.AvgVal = std::numeric_limits<double>::infinity();
  (*overflow.MaX.Data)[1] = Value(overflow.MaX.AvgVal);
  struct Case {
    const char* name;
    MyMaX sample;
    std::uint64_t made, failed;
  };
  // A computed sample moves exactly one counter: made after the store, or failed when JSON cannot
  // carry its average or its period is refused. A received one moves neither, even when stored.
  const Case cases[] = {
      {"computed and stored", computed(Sample(7)), 1, 0},
      {"computed, not storable", computed(overflow), 0, 1},
      {"computed, refused", computed(Sample(7, "")), 0, 1},
      {"received and stored", Sample(7), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case without the key that the one before may have stored, as the samples share
    // an instrument and count.
    Redis({"FLUSHALL"});
    const std::uint64_t made = m.moving_averages_made.Value();
    const std::uint64_t failed = m.moving_averages_failed.Value();
    Process(c.sample);
    EXPECT_EQ(m.moving_averages_made.Value() - made, c.made);
    EXPECT_EQ(m.moving_averages_failed.Value() - failed, c.failed);
  }
}

}  // namespace
}  // namespace modules
