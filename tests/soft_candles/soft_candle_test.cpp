#include "soft_candles/soft_candle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "intake/ticker_info.h"
#include "platform/json/json.h"
#include "platform/time/time.h"
#include "records/candle.h"
#include "records/period.h"
#include "records/value_conversion.h"
#include "support/core_store_fixture.h"
#include "support/log_capture.h"
#include "support/run_async.h"
#include "support/scoped_env.h"

namespace modules {
namespace {

namespace asio = boost::asio;
namespace json = platform::json;
namespace ptime = platform::time;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::int64_t kMinuteMs = 60'000;

std::string Segment(const char* seg, bool enabled, const char* start = "2024-01-01 00:00.000") {
  return std::string(R"({"startTime":")") + start + R"(","enabled":)" +
         (enabled ? "true" : "false") + R"(,"seg":")" + seg + R"("})";
}

std::string SegmentList(const std::vector<std::string>& segments) {
  std::string json = R"({"softCandleSegmentList":[)";
  for (std::size_t i = 0; i < segments.size(); ++i) json += (i ? "," : "") + segments[i];
  return json + "]}";
}

// A one-minute candle as upstream sends it: all texts.
std::shared_ptr<const core::Candle> MinuteCandle(const std::string& inst, std::int64_t start_ms,
                                                 std::vector<std::string> rest) {
  auto candle = std::make_shared<core::Candle>();
  candle->InstID = inst;
  candle->Period = "1m";
  std::vector<json::Value> data{json::Value(std::to_string(start_ms))};
  for (std::string& text : rest) data.emplace_back(std::move(text));
  candle->Data = std::move(data);
  return candle;
}

struct Arrival {
  std::shared_ptr<core::Candle> candle;
  steady_clock::time_point at;
};

class SoftCandleTest : public test_support::StoreTest {
 protected:
  SoftCandleTest() {
    core_.CreateWorkQueues();
    env_.Set("HOSTNAME", "box7");
    env_.Unset("VORKA_SOFT_CANDLE_PRICES");
  }

  // Runs MakeSoftCandles on `minute` and returns the soft candles handed to the
  // candle queue, when each was taken.
  std::vector<Arrival> Feed(std::shared_ptr<const core::Candle> minute) {
    return FeedAtOnce({std::move(minute)});
  }

  // The same for several minutes arriving together: every MakeSoftCandles is
  // started before any of them has finished. The folds run on after their
  // MakeSoftCandles returns, so the queue is read until `expect` soft candles
  // came and then until none came for 100 ms, which catches any surplus.
  std::vector<Arrival> FeedAtOnce(std::vector<std::shared_ptr<const core::Candle>> minutes,
                                  std::size_t expect = 0) {
    auto got = std::make_shared<std::vector<Arrival>>();
    auto left = std::make_shared<std::size_t>(minutes.size());
    std::vector<asio::awaitable<void>> tasks;
    for (auto& minute : minutes) {
      tasks.push_back([](core::Core& core, std::shared_ptr<const core::Candle> m,
                         std::shared_ptr<std::size_t> left,
                         std::shared_ptr<std::vector<Arrival>> got,
                         std::size_t expect) -> asio::awaitable<void> {
        co_await MakeSoftCandles(core, m);
        if (--*left != 0) co_return;
        const auto deadline = steady_clock::now() + std::chrono::seconds(10);
        while (got->size() < expect && steady_clock::now() < deadline) {
          co_await test_support::SleepFor(milliseconds(5));
        }
        for (std::size_t seen = SIZE_MAX; seen != got->size();) {
          seen = got->size();
          co_await test_support::SleepFor(milliseconds(100));  // hand-overs wait 10 ms a position
        }
        core.CandlesProcessChan->cancel();
      }(core_, std::move(minute), left, got, expect));
    }
    tasks.push_back([](core::Core& core,
                       std::shared_ptr<std::vector<Arrival>> out) -> asio::awaitable<void> {
      for (;;) {
        auto [ec, candle] =
            co_await core.CandlesProcessChan->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        out->push_back({candle, steady_clock::now()});
      }
    }(core_, got));
    fed_at_ = steady_clock::now();
    test_support::RunAllAsync(io_, std::move(tasks));
    return *got;
  }

  // The stored running record, every element being text.
  std::vector<std::string> Record(const std::string& inst, const std::string& period) {
    std::vector<std::string> record;
    const std::string text = RedisText({"GET", inst + "|" + period + "|candleData"});
    EXPECT_TRUE(json::Decode(text, record).ok()) << text;
    return record;
  }

  test_support::ScopedEnv env_;
  steady_clock::time_point fed_at_;  // when the last Feed began
  // Every segment is anchored at local midnight of 1 January 2024.
  const std::int64_t start_ =
      core::ParseSegmentStartTime("2024-01-01 00:00.000").first.UnixMillis();
};

TEST_F(SoftCandleTest, EnabledSegmentsYieldSoftCandlesStaggeredByListPosition) {
  Configure(SegmentList({Segment("5m", true), Segment("15m", false), Segment("1H", true)}).c_str());
  const std::int64_t minute = start_ + 67 * kMinuteMs;  // 01:07
  test_support::LogCapture log;
  const auto arrivals =
      Feed(MinuteCandle("BTC-USDT", minute, {"9.5", "10.5", "9", "10", "2", "20", "40", "1"}));

  ASSERT_EQ(arrivals.size(), 2u);
  struct Want {
    const char* period;
    std::int64_t start;
  };
  const Want wants[] = {{"5m", start_ + 65 * kMinuteMs}, {"1H", start_ + 60 * kMinuteMs}};
  for (std::size_t i = 0; i < 2; ++i) {
    const core::Candle& soft = *arrivals[i].candle;
    const Want& want = wants[i];
    SCOPED_TRACE(want.period);
    const std::string start = std::to_string(want.start);
    EXPECT_EQ(soft.InstID, "BTC-USDT");
    EXPECT_EQ(soft.Period, want.period);
    EXPECT_EQ(soft.From, "soft|box7");
    EXPECT_EQ(soft.Timestamp.UnixMillis(), want.start);
    EXPECT_EQ(soft.Timestamp.zone(), ptime::Local());
    EXPECT_EQ(soft.Open, 9.5);
    EXPECT_EQ(soft.High, 10.5);
    EXPECT_EQ(soft.Low, 9);
    EXPECT_EQ(soft.Close, 10);
    EXPECT_EQ(soft.VolCcy, 20);
    EXPECT_TRUE(soft.Id.empty());
    EXPECT_TRUE(soft.LastUpdate.IsZero());
    EXPECT_FALSE(soft.Confirm);
    // Position 7 comes from the minute as it is, 8 is the period's
    // confirmation: its last minute has not come.
    const std::vector<std::string> record = {start, "9.5", "10.5", "9", "10", "2", "20", "40", "0"};
    EXPECT_EQ(json::Encode(*soft.Data), json::Encode(record));
    EXPECT_EQ(Record("BTC-USDT", want.period), record);
    EXPECT_EQ(log.Count("MakeSoftCandles cs.Seg: " + std::string(want.period) + ", otm:" +
                        ptime::FormatForLog(ptime::FromUnixMillis(want.start, ptime::Local()))),
              1);
  }
  // Each list position waits 10 ms more before its hand-over.
  EXPECT_LT(arrivals[0].at - fed_at_, arrivals[1].at - fed_at_);
  EXPECT_GE(arrivals[1].at - fed_at_, milliseconds(20));
  // One routine line per soft candle, at debug.
  EXPECT_EQ(log.Count("level=debug msg=\"MakeSoftCandles cs.Seg: "), 2);
  EXPECT_EQ(RedisInt({"EXISTS", "BTC-USDT|15m|candleData"}), 0);
}

TEST_F(SoftCandleTest, InputsThatMakeNoSoftCandle) {
  const std::vector<std::string> prices = {"10", "10", "10", "10", "2", "20"};
  struct Case {
    const char* name;
    std::string config;
    std::shared_ptr<const core::Candle> minute;
    int skip_warnings;
  };
  const Case cases[] = {
      {"only a one-minute segment", SegmentList({Segment("1m", true)}),
       MinuteCandle("A", start_, prices), 0},
      {"start in microseconds", SegmentList({Segment("5m", true)}),
       MinuteCandle("A", start_ * 1000, prices), 0},
      {"no segment list", "{}", MinuteCandle("A", start_, prices), 0},
      {"segment list not an array", R"({"softCandleSegmentList":{"seg":"5m","enabled":true}})",
       MinuteCandle("A", start_, prices), 0},
      {"candle without volumes", SegmentList({Segment("5m", true)}),
       MinuteCandle("A", start_, {"10", "10", "10", "10"}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.config.c_str());
    test_support::LogCapture log;
    EXPECT_TRUE(Feed(c.minute).empty());
    EXPECT_EQ(log.Count("MakeSoftCandles cs.Seg: "), 0);
    EXPECT_EQ(log.Count("MakeSoftCandles skipped a candle"), c.skip_warnings);
    EXPECT_EQ(RedisInt({"DBSIZE"}), 0);
  }
}

// Under VORKA_SOFT_CANDLE_PRICES=closes the period opens at its first close
// and its high and low follow the closes, as soft candles were once made.
TEST_F(SoftCandleTest, ClosesRuleFollowsTheClosesOfItsPeriod) {
  Configure(SegmentList({Segment("5m", true)}).c_str());
  env_.Set("VORKA_SOFT_CANDLE_PRICES", "closes");
  const std::string first = std::to_string(start_);
  const std::string next = std::to_string(start_ + 5 * kMinuteMs);
  struct Step {
    int minute;
    const char* close;
    std::vector<std::string> want;  // positions 0 to 4
  };
  const Step steps[] = {
      {0, "10", {first, "10", "10", "10", "10"}},
      {1, "12", {first, "10", "12", "10", "12"}},
      {2, "9", {first, "10", "12", "9", "9"}},
      // A close equal to the high is taken as the minute wrote it.
      {3, "12.0", {first, "10", "12.0", "9", "12.0"}},
      {5, "11", {next, "11", "11", "11", "11"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.minute);
    const auto arrivals = Feed(MinuteCandle("ETH-USDT", start_ + step.minute * kMinuteMs,
                                            {"1", "20", "0.5", step.close, "2", "20"}));
    ASSERT_EQ(arrivals.size(), 1u);
    std::vector<std::string> record = Record("ETH-USDT", "5m");
    ASSERT_EQ(record.size(), 7u);
    record.resize(5);
    EXPECT_EQ(record, step.want);
    const core::Candle& soft = *arrivals[0].candle;
    EXPECT_EQ(soft.Open, ToFloat64(json::Value(step.want[1])));
    EXPECT_EQ(soft.High, ToFloat64(json::Value(step.want[2])));
    EXPECT_EQ(soft.Low, ToFloat64(json::Value(step.want[3])));
    EXPECT_EQ(soft.Close, ToFloat64(json::Value(step.want[4])));
  }
}

// A close that is no number would break the candle: no soft candle, one
// warning, and the record stays as it was.
TEST_F(SoftCandleTest, AMinuteThatBreaksTheCandleIsLeftOut) {
  Configure(SegmentList({Segment("5m", true)}).c_str());
  ASSERT_EQ(Feed(MinuteCandle("ETH-USDT", start_, {"10", "11", "9", "10", "2", "20"})).size(), 1u);
  const std::vector<std::string> before = Record("ETH-USDT", "5m");
  test_support::LogCapture log;
  const std::int64_t minute = start_ + kMinuteMs;
  EXPECT_TRUE(Feed(MinuteCandle("ETH-USDT", minute, {"10", "11", "9", "abc", "2", "20"})).empty());
  EXPECT_EQ(log.Count("modules::MyCandle::GetSetCandleInfo minute " + std::to_string(minute) +
                      " left out of ETH-USDT|5m|candleData: prices out of order: "),
            1)
      << log.Text();
  EXPECT_EQ(Record("ETH-USDT", "5m"), before);
}

// Upstream re-sends the current minute with growing volumes: each minute counts
// once, with its latest update, and the minutes of a period add up.
TEST_F(SoftCandleTest, VolumesAddUpEachMinuteOfThePeriodOnce) {
  Configure(SegmentList({Segment("5m", true)}).c_str());
  struct Step {
    int minute;
    const char* base;
    const char* quote;
    const char* want_base;
    const char* want_quote;
  };
  const Step steps[] = {
      {0, "1", "10", "1", "10"},
      {0, "3", "30", "3", "30"},  // the same minute again replaces its volumes
      {1, "2", "20", "5", "50"},
      {1, "2.5", "25", "5.5", "55"},
      {0, "4", "40", "5.5", "55"},  // a late update of a minute passed is not added
      {5, "7", "70", "7", "70"},    // the next period starts from its first minute
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.minute);
    const auto arrivals = Feed(MinuteCandle("SOL-USDT", start_ + step.minute * kMinuteMs,
                                            {"1", "1", "1", "1", step.base, step.quote}));
    ASSERT_EQ(arrivals.size(), 1u);
    const std::vector<std::string> record = Record("SOL-USDT", "5m");
    ASSERT_EQ(record.size(), 7u);
    EXPECT_EQ(record[5], step.want_base);
    EXPECT_EQ(record[6], step.want_quote);
    EXPECT_EQ(arrivals[0].candle->VolCcy, ToFloat64(json::Value(step.want_quote)));
  }
}

// A record written before volumes were decimal texts and the open's minute
// was kept still folds: its numbers are read as decimals, and its open stays.
TEST_F(SoftCandleTest, ARecordOfAnEarlierLayoutStillFolds) {
  Configure(SegmentList({Segment("5m", true)}).c_str());
  const std::string start = std::to_string(start_);
  Redis({"SET", "SOL-USDT|5m|candleData", "[\"" + start + R"(","10","12","9","11","1.75","5"])"});
  Redis({"SET", "SOL-USDT|5m|candleVolume",
         R"({"periodStart":)" + start + R"(,"minute":)" + std::to_string(start_ + kMinuteMs) +
             R"(,"earlierKnown":true,"earlierBase":1.5,"earlierQuote":3,"base":0.25,"quote":2})"});
  struct Step {
    int minute;
    std::vector<std::string> want;
  };
  const Step steps[] = {
      {2, {start, "10", "13", "8", "12", "1.85", "6"}},
      {0, {start, "10", "13", "7", "12", "1.85", "6"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.minute);
    ASSERT_EQ(Feed(MinuteCandle("SOL-USDT", start_ + step.minute * kMinuteMs,
                                {"11", "13", step.minute == 0 ? "7" : "8", "12", "0.1", "1"}))
                  .size(),
              1u);
    EXPECT_EQ(Record("SOL-USDT", "5m"), step.want);
  }
}

// Ticker candles carry only a close and "-1" volumes; their record keeps that
// marker over several minutes and stays a storable candle (quote / base volume 1).
TEST_F(SoftCandleTest, TickerCandlesOpenAtThePriceAndKeepTheirVolumeMarker) {
  Configure(SegmentList({Segment("5m", true)}).c_str());
  const std::string start = std::to_string(start_);
  MyTickerInfo ticker;
  ticker.TickerInfo.InstID = "DOGE-USDT";
  for (auto [ts, last, want] :
       {std::tuple{start_ + 1'000, 0.5,
                   std::vector<std::string>{start, "0.5", "0.5", "0.5", "0.5", "-1", "-1"}},
        std::tuple{start_ + 30'000, 0.75,
                   std::vector<std::string>{start, "0.5", "0.75", "0.5", "0.75", "-1", "-1"}},
        std::tuple{start_ + 61'000, 0.25,
                   std::vector<std::string>{start, "0.5", "0.75", "0.25", "0.25", "-1", "-1"}}}) {
    ticker.TickerInfo.Ts = ts;
    ticker.TickerInfo.Last = last;
    auto minute = std::make_shared<core::Candle>(ticker.ConvertToCandle(core_, "1m"));
    ASSERT_EQ(Feed(minute).size(), 1u);
    EXPECT_EQ(Record("DOGE-USDT", "5m"), want);
  }
}

// An upstream minute after ticker minutes: the sums cover the minutes whose
// volumes are known; a period of ticker minutes only keeps the marker.
TEST_F(SoftCandleTest, VolumeSumsLeaveTickerMinutesOut) {
  Configure(SegmentList({Segment("5m", true)}).c_str());
  MyTickerInfo ticker;
  ticker.TickerInfo.InstID = "DOGE-USDT";
  ticker.TickerInfo.Last = 0.5;
  const auto ticker_minute = [&](int minute) {
    ticker.TickerInfo.Ts = start_ + minute * kMinuteMs + 7'000;
    return std::make_shared<const core::Candle>(ticker.ConvertToCandle(core_, "1m"));
  };
  const auto upstream_minute = [&](int minute, const char* base, const char* quote) {
    return MinuteCandle("DOGE-USDT", start_ + minute * kMinuteMs,
                        {"1", "1", "1", "1", base, quote});
  };
  struct Step {
    const char* name;
    std::shared_ptr<const core::Candle> minute;
    const char* want_base;
    const char* want_quote;
  };
  const Step steps[] = {
      {"ticker minute 0", ticker_minute(0), "-1", "-1"},
      {"ticker minute 1", ticker_minute(1), "-1", "-1"},
      {"ticker minute 2", ticker_minute(2), "-1", "-1"},
      {"upstream minute 3", upstream_minute(3, "1", "5"), "1", "5"},
      {"ticker update of minute 3", ticker_minute(3), "1", "5"},
      {"ticker minute 4", ticker_minute(4), "1", "5"},
      {"next period, ticker minute", ticker_minute(5), "-1", "-1"},
      {"next period, upstream minute", upstream_minute(6, "2", "4"), "2", "4"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto arrivals = Feed(step.minute);
    ASSERT_EQ(arrivals.size(), 1u);
    const std::vector<std::string> record = Record("DOGE-USDT", "5m");
    ASSERT_EQ(record.size(), 7u);
    EXPECT_EQ(record[5], step.want_base);
    EXPECT_EQ(record[6], step.want_quote);
  }
}

// Upstream goes on re-sending a period's last minute after the next period's
// first arrived: those updates still fold into the finished period, whose soft
// candle ends with its final close, while the new period's record is left as it
// was. Only a minute older than the period before the running one is dropped.
TEST_F(SoftCandleTest, LateMinutesFoldIntoThePeriodJustFinished) {
  Configure(SegmentList({Segment("5m", true)}).c_str());
  const std::string p0 = std::to_string(start_);
  const std::string p1 = std::to_string(start_ + 5 * kMinuteMs);
  const std::string p2 = std::to_string(start_ + 10 * kMinuteMs);
  using Data = std::vector<std::string>;
  struct Step {
    const char* name;
    int minute;
    const char* close;
    const char* base;
    const char* quote;
    Data soft;     // the soft candle made; empty: none, and the warning
    Data running;  // the running record afterwards
  };
  // Each minute opens where it first closed, and keeps that open through its updates.
  const std::map<int, std::string> opens = {{0, "40"}, {3, "47"}, {4, "44"},
                                            {5, "50"}, {9, "55"}, {10, "60"}};
  const Data p1_first = {p1, "50", "50", "50", "50", "1", "10"};
  const Data p1_second = {p1, "50", "51", "50", "51", "2", "20"};
  const Data p2_first = {p2, "60", "60", "60", "60", "1", "10"};
  const Step steps[] = {
      {"first minute", 0, "40", "1", "10", {p0, "40", "40", "40", "40", "1", "10"}, {}},
      {"last minute", 4, "44", "1", "10", {p0, "40", "44", "40", "44", "2", "20"}, {}},
      {"next period's first minute", 5, "50", "1", "10", p1_first, p1_first},
      {"last minute's update, higher",
       4,
       "46",
       "2",
       "20",
       {p0, "40", "46", "40", "46", "3", "30"},
       p1_first},
      {"next period's update", 5, "51", "2", "20", p1_second, p1_second},
      // The range keeps every update's wick, so the high of 46 stays.
      {"last minute's final update, lower",
       4,
       "38",
       "3",
       "30",
       {p0, "40", "46", "38", "38", "4", "40"},
       p1_second},
      // An earlier minute may widen the range; close and volumes stay.
      {"earlier minute of the finished period",
       3,
       "47",
       "9",
       "90",
       {p0, "40", "47", "38", "38", "4", "40"},
       p1_second},
      {"period after that", 10, "60", "1", "10", p2_first, p2_first},
      {"minute two periods back", 4, "41", "5", "50", {}, p2_first},
      {"last minute of the period just finished",
       9,
       "55",
       "1",
       "10",
       {p1, "50", "55", "50", "55", "3", "30"},
       p2_first},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    test_support::LogCapture log;
    const std::int64_t minute = start_ + step.minute * kMinuteMs;
    const auto arrivals = Feed(MinuteCandle(
        "ETH-USDT", minute,
        {opens.at(step.minute), step.close, step.close, step.close, step.base, step.quote}));
    const std::string warning = " minute " + std::to_string(minute) + " is older than the period " +
                                p2 + " of ETH-USDT|5m|candleData: left as it is";
    EXPECT_EQ(log.Count(warning), step.soft.empty() ? 1 : 0) << log.Text();
    EXPECT_EQ(log.Count("is older than the period"), step.soft.empty() ? 1 : 0) << log.Text();
    EXPECT_EQ(Record("ETH-USDT", "5m"), step.running.empty() ? step.soft : step.running);
    if (step.soft.empty()) {
      EXPECT_TRUE(arrivals.empty());
      continue;
    }
    ASSERT_EQ(arrivals.size(), 1u);
    const core::Candle& soft = *arrivals[0].candle;
    EXPECT_EQ(json::Encode(*soft.Data), json::Encode(step.soft));
    EXPECT_EQ(soft.Timestamp.UnixMillis(), std::stoll(step.soft[0]));
    EXPECT_EQ(soft.Close, ToFloat64(json::Value(step.soft[4])));
    EXPECT_EQ(soft.VolCcy, ToFloat64(json::Value(step.soft[6])));
  }
  // The finished period's record is kept beside the running one, for a period.
  std::vector<std::string> previous;
  ASSERT_TRUE(json::Decode(RedisText({"GET", "ETH-USDT|5m|previousCandleData"}), previous).ok());
  EXPECT_EQ(previous, steps[std::size(steps) - 1].soft);
  for (const char* key : {"ETH-USDT|5m|previousCandleData", "ETH-USDT|5m|previousCandleVolume"}) {
    const std::int64_t ttl = RedisInt({"TTL", key});
    EXPECT_GT(ttl, 0) << key;
    EXPECT_LE(ttl, 5 * 60) << key;
  }
}

// Minutes of one instrument arriving together give what they give one at a
// time: each fold reads what the one before it wrote. Each minute is followed
// by an update of the one before, as a live feed interleaves them around a
// boundary, so some updates go to the period just finished.
TEST_F(SoftCandleTest, MinutesArrivingTogetherFoldAsOneAtATime) {
  Configure(SegmentList({Segment("5m", true), Segment("15m", true)}).c_str());
  const auto minutes = [&](const std::string& inst) {
    std::vector<std::shared_ptr<const core::Candle>> out;
    for (int i = 0; i < 30; ++i) {
      out.push_back(MinuteCandle(inst, start_ + i * kMinuteMs,
                                 {"1", "1", "1", std::to_string(100 + i * 7 % 11),
                                  std::to_string(i + 1), std::to_string(10 * (i + 1))}));
      if (i == 0) continue;
      out.push_back(MinuteCandle(inst, start_ + (i - 1) * kMinuteMs,
                                 {"1", "1", "1", std::to_string(95 + i * 5 % 13),
                                  std::to_string(i + 2), std::to_string(10 * (i + 2))}));
    }
    return out;
  };
  std::vector<Arrival> one_at_a_time;
  for (auto& minute : minutes("SEQ")) {
    for (Arrival& a : Feed(minute)) one_at_a_time.push_back(std::move(a));
  }
  // A second instrument among them: folds of other records go on meanwhile.
  std::vector<std::shared_ptr<const core::Candle>> burst = minutes("BURST");
  for (auto& minute : minutes("OTHER")) burst.push_back(minute);
  const std::vector<Arrival> together = FeedAtOnce(burst, 2 * burst.size());

  // Per period, the soft candles in the order they reached the candle queue.
  const auto by_period = [](const std::vector<Arrival>& arrivals, const std::string& inst) {
    std::map<std::string, std::vector<std::string>> out;
    for (const Arrival& a : arrivals) {
      if (a.candle->InstID == inst) out[a.candle->Period].push_back(json::Encode(*a.candle->Data));
    }
    return out;
  };
  const auto want = by_period(one_at_a_time, "SEQ");
  ASSERT_EQ(want.at("5m").size(), 59u);
  ASSERT_EQ(want.at("15m").size(), 59u);
  EXPECT_EQ(by_period(together, "BURST"), want);
  EXPECT_EQ(by_period(together, "OTHER"), want);
  for (const char* period : {"5m", "15m"}) {
    EXPECT_EQ(Record("BURST", period), Record("SEQ", period));
    for (const char* key : {"|candleVolume", "|previousCandleData", "|previousCandleVolume"}) {
      EXPECT_EQ(RedisText({"GET", std::string("BURST|") + period + key}),
                RedisText({"GET", std::string("SEQ|") + period + key}));
    }
  }
}

TEST_F(SoftCandleTest, UnparsableStartTimeKeysTheRecordToTheMinute) {
  Configure(SegmentList({Segment("5m", true, "2024-01-01")}).c_str());
  const std::int64_t minute = start_ + 3 * kMinuteMs;
  test_support::LogCapture log;
  const auto arrivals = Feed(MinuteCandle("BTC-USDT", minute, {"1", "1", "1", "10", "2", "20"}));
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(log.Count("MakeSoftCandles err: parsing segment start time"), 1);
  EXPECT_EQ(arrivals[0].candle->Timestamp.UnixMillis(), minute);
  EXPECT_EQ(Record("BTC-USDT", "5m")[0], std::to_string(minute));
}

// What cannot be continued is replaced by a new record; only text that is no
// JSON array is logged at the most severe level.
TEST_F(SoftCandleTest, UnusableStoredRecordIsReplacedByANewOne) {
  Configure(SegmentList({Segment("5m", true)}).c_str());
  const std::string start = std::to_string(start_);
  struct Case {
    std::string stored;
    int panics;
  };
  const Case cases[] = {
      {"abc", 1},
      {R"({"open":"99"})", 1},
      {R"(["1","2"])", 0},
      {"[" + start + R"(,"99","99","1","10","1","1"])", 0},  // start as a number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Redis({"SET", "BTC-USDT|5m|candleData", c.stored});
    test_support::LogCapture log;
    const auto arrivals =
        Feed(MinuteCandle("BTC-USDT", start_, {"10", "10", "10", "10", "2", "20"}));
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_EQ(log.Count("level=panic"), c.panics);
    const std::vector<std::string> want = {start, "10", "10", "10", "10", "2", "20"};
    EXPECT_EQ(Record("BTC-USDT", "5m"), want);
  }
  // The line names the operation, the stored text and the decoding error.
  Redis({"SET", "BTC-USDT|5m|candleData", "abc"});
  test_support::LogCapture log;
  Feed(MinuteCandle("BTC-USDT", start_, {"10", "10", "10", "10", "2", "20"}));
  EXPECT_EQ(log.Count("modules::MyCandle::GetSetCandleInfo str2:abc err:"), 1) << log.Text();
}

}  // namespace
}  // namespace modules
