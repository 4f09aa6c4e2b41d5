#include "indicators/indicator_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "metrics/service_metrics.h"
#include "support/indicator_fixture.h"
#include "support/log_capture.h"

namespace modules {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

class IndicatorScheduleTest : public test_support::IndicatorTest {
 protected:
  IndicatorScheduleTest() : t0_(RecentStart(1)) {
    asio::co_spawn(io_, LoopMakeMaX(core_), asio::detached);
  }

  // Hands `candle` over, then waits until the tasks have written `lines` lines.
  static asio::awaitable<int> HandAndAwaitLines(core::Core& core,
                                                std::shared_ptr<core::Candle> candle,
                                                test_support::LogCapture& log, int lines) {
    co_await core.MakeMaXsChan->async_send(boost::system::error_code(), std::move(candle),
                                           asio::use_awaitable);
    while (log.Count(" msg=\"modules::Delayed") < lines) {
      co_await test_support::SleepFor(std::chrono::milliseconds(50));
    }
    co_return lines;
  }

  // Hands `candle` over and takes the moving average made of it; the time
  // from the loop's taking the candle to the sample's arrival.
  static asio::awaitable<Clock::duration> HandAndTakeMaX(core::Core& core,
                                                         std::shared_ptr<core::Candle> candle) {
    co_await core.MakeMaXsChan->async_send(boost::system::error_code(), std::move(candle),
                                           asio::use_awaitable);
    const Clock::time_point handed = Clock::now();
    auto max = co_await core.MaXProcessChan->async_receive(asio::use_awaitable);
    EXPECT_EQ(max->Count, 7);
    co_return Clock::now() - handed;
  }

  std::int64_t t0_;
  test_support::LogCapture log_;
};

// Too little history is the normal state of a young series: each computation
// says so, at debug.
TEST_F(IndicatorScheduleTest, AYoungSeriesLogsTheShortfallOfEveryComputation) {
  StoreSeries("1m", t0_ - 2 * kMinute, 1, {"1", "2", "3"});
  auto candle = CandleAt("1m", t0_);
  auto [done, taken] = RunTaking(HandAndAwaitLines(core_, candle, log_, 5));
  EXPECT_TRUE(taken.maxs.empty());
  EXPECT_TRUE(taken.rsis.empty());
  EXPECT_TRUE(taken.stock_rsis.empty());

  const std::string ts = std::to_string(t0_);
  const std::string when = platform::time::FormatForLog(candle->Timestamp);
  const std::string short_ma =
      " err:no enough source to calculate maX, setName: candle1m|INST1|sortedSet ct:";
  EXPECT_EQ(log_.Count("level=debug msg=\"modules::DelayedMakeMaX ma7" + short_ma +
                       "4 cd.InstID:INST1 cd.Period:1m cd.Timestamp: " + when +
                       " cd.Data[0]: " + ts + "\""),
            1)
      << log_.Text();
  EXPECT_EQ(log_.Count("level=debug msg=\"modules::DelayedMakeMaX ma30" + short_ma +
                       "27 cd.InstID:INST1 cd.Period:1m cd.Timestamp: " + when + "\""),
            1)
      << log_.Text();
  for (const char* n : {"14", "12", "24"}) {
    EXPECT_EQ(log_.Count(std::string("level=debug msg=\"modules::DelayedMakeRsi rsi") + n +
                         " err:sortedSet长度不足:3 ,无法进行rsi计算 ct:0 cd.InstID:INST1 "
                         "cd.Period:1m\""),
              1)
        << n << log_.Text();
  }
}

TEST_F(IndicatorScheduleTest, AFullSeriesMakesEverySampleAndStillLogsTheRsiCalls) {
  std::vector<std::string> closes;
  for (int i = 0; i < 48; ++i) closes.push_back(std::to_string(10 + i % 5));
  // The current minute: 48 minutes back from it are still within the 49 kept.
  const std::int64_t now_start = platform::time::Now().UnixMillis() / kMinute * kMinute;
  StoreSeries("1m", now_start - 47 * kMinute, 1, closes);
  auto [done, taken] = RunTaking(HandAndAwaitLines(core_, CandleAt("1m", now_start), log_, 3));
  ASSERT_EQ(taken.maxs.size(), 2u);
  EXPECT_EQ(taken.maxs[0]->Count, 7);
  EXPECT_EQ(taken.maxs[1]->Count, 30);
  EXPECT_EQ(taken.rsis.size(), 3u);
  EXPECT_EQ(taken.stock_rsis.size(), 1u);
  // A success is no warning.
  EXPECT_EQ(log_.Count("level=debug msg=\"modules::DelayedMakeRsi rsi"), 3) << log_.Text();
  EXPECT_EQ(log_.Count(" err:<nil> ct:0 cd.InstID:INST1 cd.Period:1m\""), 3) << log_.Text();
  EXPECT_EQ(log_.Count("modules::DelayedMakeMaX"), 0) << log_.Text();
}

// A stored close that is not a number is a fault in the store, not a shortfall:
// only the RSI whose window reaches it fails, with a warning.
TEST_F(IndicatorScheduleTest, AFailureBeyondTheShortfallStaysAWarning) {
  std::vector<std::string> closes = {"abc"};
  for (int i = 1; i < 48; ++i) closes.push_back(std::to_string(10 + i % 5));
  const std::int64_t now_start = platform::time::Now().UnixMillis() / kMinute * kMinute;
  StoreSeries("1m", now_start - 47 * kMinute, 1, closes);
  auto [done, taken] = RunTaking(HandAndAwaitLines(core_, CandleAt("1m", now_start), log_, 3));
  EXPECT_EQ(taken.maxs.size(), 2u);
  EXPECT_EQ(taken.rsis.size(), 2u);
  EXPECT_EQ(log_.Count("level=warning msg=\"modules::DelayedMakeRsi rsi24 err:no usable close in "),
            1)
      << log_.Text();
  EXPECT_EQ(log_.Count("level=debug msg=\"modules::DelayedMakeRsi rsi"), 2) << log_.Text();
  EXPECT_EQ(log_.Count("level=warning"), 1) << log_.Text();
}

// A live feed re-sends a forming candle: updates handed over before its first
// computation is due make one set of samples, from the newest update.
TEST_F(IndicatorScheduleTest, UpdatesOfOneCandleShareOneSetOfComputations) {
  std::vector<std::string> closes;
  for (int i = 0; i < 48; ++i) closes.push_back(std::to_string(10 + i % 5));
  const std::int64_t now_start = platform::time::Now().UnixMillis() / kMinute * kMinute;
  StoreSeries("1m", now_start - 47 * kMinute, 1, closes);
  std::vector<std::shared_ptr<core::Candle>> updates;
  for (int i = 0; i < 3; ++i) updates.push_back(CandleAt("1m", now_start));
  updates.back()->From = "newest";
  auto hand_all = [](core::Core& core, std::vector<std::shared_ptr<core::Candle>> candles,
                     test_support::LogCapture& log) -> asio::awaitable<int> {
    for (auto& candle : candles) {
      co_await core.MakeMaXsChan->async_send(boost::system::error_code(), std::move(candle),
                                             asio::use_awaitable);
    }
    while (log.Count("modules::DelayedMakeRsi") < 3) {
      co_await test_support::SleepFor(std::chrono::milliseconds(50));
    }
    // Room for a second set, which would be due at the same time.
    co_await test_support::SleepFor(std::chrono::milliseconds(300));
    co_return 0;
  };
  auto [done, taken] = RunTaking(hand_all(core_, updates, log_));
  EXPECT_EQ(taken.maxs.size(), 2u);
  EXPECT_EQ(taken.rsis.size(), 3u);
  EXPECT_EQ(taken.stock_rsis.size(), 1u);
  EXPECT_EQ(log_.Count("modules::DelayedMakeRsi"), 3) << log_.Text();
  ASSERT_FALSE(taken.maxs.empty());
  EXPECT_NE(taken.maxs[0]->From.find("newest"), std::string::npos) << taken.maxs[0]->From;
}

TEST_F(IndicatorScheduleTest, TheMovingAverageWaitsItsDelay) {
  StoreSeries("1m", t0_ - 6 * kMinute, 1, {"1", "2", "3", "4", "5", "6", "7"});
  // Never sooner than its delay; how much later depends on the machine.
  EXPECT_GE(Run(HandAndTakeMaX(core_, CandleAt("1m", t0_))), std::chrono::milliseconds(1500));
  EXPECT_EQ(log_.Count(" ma7 err:"), 0) << log_.Text();
}

// Lateness counts from the schedule, not from when a late loop got round to
// a computation: a loop held up past every due time shows each one's delay.
TEST_F(IndicatorScheduleTest, EachComputationObservesHowLateItStarted) {
  using Histogram = platform::metrics::Histogram;
  Histogram& lateness = core::Metrics().indicator_lateness;
  const Histogram::Totals before = lateness.Read();
  const auto hand_and_hold = [&](std::shared_ptr<core::Candle> candle) -> asio::awaitable<int> {
    co_await core_.MakeMaXsChan->async_send(boost::system::error_code(), std::move(candle),
                                            asio::use_awaitable);
    co_await test_support::SleepFor(std::chrono::milliseconds(50));  // the loop has taken it
    // Holds the loop thread 2 s past the taking, beyond every due time (1.7 s at most).
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    while (lateness.Read().cumulative.back() - before.cumulative.back() < 5 &&
           Clock::now() < give_up) {
      co_await test_support::SleepFor(std::chrono::milliseconds(20));
    }
    co_return 0;
  };
  RunTaking(hand_and_hold(CandleAt("1m", t0_)));
  const Histogram::Totals after = lateness.Read();
  EXPECT_EQ(after.cumulative.back() - before.cumulative.back(), 5u);
  // MA7 is at least 0.5 s late, MA30 0.4 s and each RSI 0.3 s.
  EXPECT_GE(after.sum - before.sum, 1.75);
}

}  // namespace
}  // namespace modules
