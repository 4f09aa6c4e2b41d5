/*
 * Runs MakeRsi on candles stored in Redis and checks the RSI and stochastic RSI it hands on
 * against textbook values. A test stores closes whose last one lies on t0 and passes the candle of
 * t0 as the trigger; RunTaking returns the result together with the samples handed on. A count of
 * N is worked out from 2N closes, so the series are 24, 28 or 48 long, and 27 where one must be
 * missing. The shipping test calls Run instead and lets the samples travel through RsisProcess,
 * StockRsisProcess and the ship queue to an HTTP sink.
 */
#include "indicators/rsi_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "intake/dispatch.h"
#include "metrics/service_metrics.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "records/util.h"
#include "runtime/core.h"
#include "shipping/ship_queue.h"
#include "shipping/write_log.h"
#include "support/http_sink.h"
#include "support/indicator_fixture.h"
#include "support/log_capture.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/textbook_rsi.h"

namespace modules {
namespace {

namespace asio = boost::asio;
namespace ptime = platform::time;

class MakeRsiTest : public test_support::IndicatorTest {
 protected:
  // `n` 1m closes that move both ways and are not symmetric in time, so that
  // reading them in the wrong order changes the RSI.
  static std::vector<std::string> Closes(int n) {
    std::vector<std::string> out;
    // Gives 10, 11, 14, 12, 13, 15, 12, 11 and so on. The squares modulo 7 alone read the same
    // backwards; the integer division i / 4 adds the slow rise that breaks this symmetry.
    for (int i = 0; i < n; ++i) out.push_back(std::to_string(10 + (i * i) % 7 + i / 4));
    return out;
  }
  // Turns the stored text back into numbers, so the expected values start from exactly what
  // MakeRsi is given.
  static std::vector<double> Prices(const std::vector<std::string>& closes) {
    std::vector<double> out;
    for (const auto& c : closes) out.push_back(std::stod(c));
    return out;
  }
};

// The stochastic RSI of 14 needs 14 RSI values. 27 closes have 26 changes: the first 14 seed the
// first value and the other 12 add one each, which makes 13, one too few. Nothing is handed on
// then, not even an RSI.
TEST_F(MakeRsiTest, TooFewCandlesAreRefused) {
  const std::int64_t t0 = RecentStart(1);
  StoreSeries("1m", t0 - 26 * kMinute, 1, Closes(27));
  auto [result, taken] = RunTaking(MakeRsi(core_, *CandleAt("1m", t0), 14, true));
  EXPECT_EQ(result.first.message(), "sortedSet长度不足:27 ,无法进行rsi计算");
  EXPECT_EQ(result.second, 0);
  EXPECT_TRUE(taken.rsis.empty());
  EXPECT_TRUE(taken.stock_rsis.empty());
}

TEST_F(MakeRsiTest, RsiAndStochasticRsiOfTheNewestCandlesOldestFirst) {
  const std::int64_t t0 = RecentStart(1);
  const auto closes = Closes(28);
  // The first close lies 27 minutes before t0, so the 28th lies on t0 itself, the start of the
  // trigger candle.
  StoreSeries("1m", t0 - 27 * kMinute, 1, closes);
  auto trigger = CandleAt("1m", t0);
  auto [result, taken] = RunTaking(MakeRsi(core_, *trigger, 14, true));
  ASSERT_TRUE(result.first.ok()) << result.first.message();
  EXPECT_EQ(result.second, 0);

  // 28 closes give 14 values, oldest first. The last is the RSI expected, and all 14 together fill
  // the one stochastic window.
  const std::vector<double> want_rsi = test_support::TextbookRsi(Prices(closes), 14);
  ASSERT_EQ(taken.rsis.size(), 1u);
  const core::Rsi& rsi = *taken.rsis[0];
  EXPECT_NEAR(rsi.RsiVol, want_rsi.back(), 1e-9);
  EXPECT_EQ(rsi.InstID, "INST1");
  EXPECT_EQ(rsi.Period, "1m");
  EXPECT_EQ(rsi.Ts, t0);
  EXPECT_EQ(rsi.Count, 14);
  EXPECT_EQ(rsi.Timestamp, trigger->Timestamp);
  // The record leaves MakeRsi without an Id, while the shipping test below finds an `_id` in what
  // reaches the sink.
  EXPECT_TRUE(rsi.Id.empty());
  ASSERT_EQ(taken.stock_rsis.size(), 1u);
  const core::StockRsi& stock = *taken.stock_rsis[0];
  EXPECT_NEAR(stock.KVol, test_support::TextbookStochastic(want_rsi), 1e-9);
  EXPECT_EQ(stock.KVol, stock.DVol);  // one raw value: no smoothing applies
  EXPECT_EQ(stock.Count, 14);
  EXPECT_EQ(stock.Ts, t0);
  EXPECT_TRUE(stock.Confirm);
}

TEST_F(MakeRsiTest, WithoutStochasticOnlyAnRsi) {
  const std::int64_t t0 = RecentStart(1);
  const auto closes = Closes(24);
  StoreSeries("1m", t0 - 23 * kMinute, 1, closes);
  auto [result, taken] = RunTaking(MakeRsi(core_, *CandleAt("1m", t0), 12, false));
  ASSERT_TRUE(result.first.ok()) << result.first.message();
  ASSERT_EQ(taken.rsis.size(), 1u);
  EXPECT_NEAR(taken.rsis[0]->RsiVol, test_support::TextbookRsi(Prices(closes), 12).back(), 1e-9);
  EXPECT_EQ(taken.rsis[0]->Count, 12);
  EXPECT_TRUE(taken.stock_rsis.empty());
}

// A series too short for the RSI is a shortfall, a close that cannot be read
// a failure, and a sample handed on is made.
TEST_F(MakeRsiTest, CountsMadeShortfallAndFailedApart) {
  core::ServiceMetrics& m = core::Metrics();
  const std::int64_t t0 = RecentStart(1);
  struct Case {
    const char* name;
    int stored;
    bool spoil;  // one stored close is not a number
    bool stock;
    // How far each counter moves in one run. Exactly one moves by 1 per case, and a run that makes
    // both samples still adds only 1 to made.
    std::uint64_t made, shortfall, failed;
  };
  const Case cases[] = {
      {"27 of 28", 27, false, true, 0, 1, 0},
      {"28 with the stochastic", 28, false, true, 1, 0, 0},
      {"24 without", 24, false, false, 1, 0, 0},
      {"a bad close", 28, true, true, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the 28 candles of one case would still be there for the next, which is meant
    // to find 24.
    Redis({"FLUSHALL"});
    StoreSeries("1m", t0 - (c.stored - 1) * kMinute, 1, Closes(c.stored));
    if (c.spoil) Store(*CandleAt("1m", t0 - kMinute, "abc"), t0 - kMinute);
    // The counters are shared and keep their values from earlier runs, so only the difference
    // across this run is compared.
    const std::uint64_t made = m.rsi_made.Value();
    const std::uint64_t shortfall = m.rsi_shortfall.Value();
    const std::uint64_t failed = m.rsi_failed.Value();
    RunTaking(MakeRsi(core_, *CandleAt("1m", t0), c.stock ? 14 : 12, c.stock));
    EXPECT_EQ(m.rsi_made.Value() - made, c.made);
    EXPECT_EQ(m.rsi_shortfall.Value() - shortfall, c.shortfall);
    EXPECT_EQ(m.rsi_failed.Value() - failed, c.failed);
  }
}

// A 0 in the place of a missing close would move every later value: the
// computation fails instead, naming the stored candle.
TEST_F(MakeRsiTest, ACandleWithoutAUsableCloseFailsNamingItsKey) {
  struct Case {
    // Edits the candle's Data, in which element 4 is the close. Cutting Data to 4 elements
    // therefore leaves none.
    std::function<void(std::vector<platform::json::Value>&)> spoil;
    std::string why;
  };
  // "nan" and "1e999" look like numbers but give no finite value, and 10.5 is a usable number of
  // the wrong JSON type. Each has to be refused with its own reason.
  const std::vector<Case> cases = {
      {[](auto& data) { data.resize(4); }, "Data has 4 elements"},
      {[](auto& data) { data[4] = "abc"; }, R"(close "abc" is not a finite number)"},
      {[](auto& data) { data[4] = ""; }, R"(close "" is not a finite number)"},
      {[](auto& data) { data[4] = "nan"; }, R"(close "nan" is not a finite number)"},
      {[](auto& data) { data[4] = "1e999"; }, R"(close "1e999" is not a finite number)"},
      {[](auto& data) { data[4] = 10.5; }, "close 10.5 is not text"},
  };
  const std::int64_t t0 = RecentStart(1);
  const auto closes = Closes(28);
  // Inside the 28 minutes read but not the newest, so the key in the message must be that of the
  // bad candle and not of the trigger.
  const std::int64_t bad_at = t0 - 10 * kMinute;
  for (const Case& c : cases) {
    StoreSeries("1m", t0 - 27 * kMinute, 1, closes);
    auto bad = CandleAt("1m", bad_at);
    c.spoil(*bad->Data);
    Store(*bad, bad_at);
    auto [result, taken] = RunTaking(MakeRsi(core_, *CandleAt("1m", t0), 14, true));
    EXPECT_EQ(result.first.message(),
              "no usable close in candle1m|INST1|ts:" + std::to_string(bad_at) + ": " + c.why);
    EXPECT_TRUE(taken.rsis.empty()) << c.why;
    EXPECT_TRUE(taken.stock_rsis.empty()) << c.why;
  }
}

// The RSI 14, 12 and 24 of one candle reach the collector under one tag with
// three identities, each holding its count; the stochastic RSI keeps its own.
TEST_F(MakeRsiTest, TheThreeRsisOfOneCandleShipUnderThreeIds) {
  test_support::HttpSink sink;
  test_support::ScopedEnv env;
  env.Set("BRANO_FluentBitUrl", sink.address());
  core_.Shipments = std::make_unique<core::ShipQueue>(io_.get_executor(), 100);
  // The three coroutines make no progress here; they advance while a later Run drives io_. The
  // first two take the samples that RunTaking would otherwise collect.
  asio::co_spawn(io_, RsisProcess(core_), asio::detached);
  asio::co_spawn(io_, StockRsisProcess(core_), asio::detached);
  asio::co_spawn(io_, core::WriteLogProcess(core_.shipping()), asio::detached);

  // The current minute: 48 minutes back from it are still within the 49 kept.
  const std::int64_t t0 = platform::time::Now().UnixMillis() / kMinute * kMinute;
  // 48 closes are twice the largest count, 24, so one series serves all three RSIs.
  StoreSeries("1m", t0 - 47 * kMinute, 1, Closes(48));
  auto trigger = CandleAt("1m", t0);
  for (const std::int64_t count : {14, 12, 24}) {
    // Only the count of 14 asks for the stochastic RSI. Three RSIs and one stochastic RSI make the
    // 4 records waited for below.
    const platform::Error err = Run(MakeRsi(core_, *trigger, count, count == 14)).first;
    ASSERT_TRUE(err.ok()) << err.message();
  }
  // The sink is passed as a parameter because the coroutine frame keeps its parameters, while a
  // capture would live in the lambda object.
  Run([](test_support::HttpSink& sink) -> asio::awaitable<void> {
    // Records, not requests: samples of one tag that wait together share a request.
    while (sink.Records().size() < 4) co_await test_support::SleepFor(std::chrono::milliseconds(5));
  }(sink));

  // Sets drop repeats, so two RSIs that shared an id would leave fewer than the three wanted.
  std::map<std::string, std::set<std::string>> ids;  // by path
  std::set<std::string> counts;
  for (const auto& [target, record] : sink.Records()) {
    const boost::json::object body = boost::json::parse(record).as_object();
    ids[target].insert(std::string(body.at("_id").as_string()));
    if (target == "/gorvane.log.rsi.1m") {
      counts.insert(std::to_string(body.at("count").as_int64()));
    }
  }
  const std::string hex_ts = core::ToString(platform::json::Value(t0));
  std::set<std::string> want_ids;
  for (const char* n : {"14", "12", "24"}) {
    // The hashed text is instrument, period and time run together, then "|" and the count. The
    // stochastic RSI's id below has no such suffix.
    want_ids.insert(core::HashString("INST11m" + hex_ts + "|" + n));
  }
  EXPECT_EQ(ids["/gorvane.log.rsi.1m"], want_ids);
  EXPECT_EQ(counts, (std::set<std::string>{"12", "14", "24"}));
  EXPECT_EQ(ids["/gorvane.log.stockRsi.1m"],
            std::set<std::string>{core::HashString("INST11m" + hex_ts)});
}

TEST_F(MakeRsiTest, ConfirmedOnceThePeriodLessAMinuteHasPassed) {
  struct Case {
    const char* period;
    std::int64_t minutes;
    std::chrono::seconds age;
    bool want;
  };
  // For 5m the bound is 5 - 1 = 4 minutes, or 240 s: 30 s is too young and 241 s is enough. For 1m
  // it is 0, so any age will do.
  const Case cases[] = {
      {"1m", 1, std::chrono::seconds(30), true},
      {"5m", 5, std::chrono::seconds(30), false},
      {"5m", 5, std::chrono::seconds(4 * 60 + 1), true},
  };
  for (const Case& c : cases) {
    const std::int64_t t0 = RecentStart(c.minutes);
    StoreSeries(c.period, t0 - 23 * c.minutes * kMinute, c.minutes, Closes(24));
    auto trigger = CandleAt(c.period, t0);
    // The age is set through Timestamp alone, whatever t0 is. Time that passes during the run only
    // adds to it, so the 241 s case cannot fall back under its bound.
    trigger->Timestamp = ptime::ZonedTime(
        ptime::Now().UnixNanos() - std::chrono::nanoseconds(c.age).count(), ptime::Local());
    auto [result, taken] = RunTaking(MakeRsi(core_, *trigger, 12, false));
    ASSERT_TRUE(result.first.ok()) << result.first.message();
    ASSERT_EQ(taken.rsis.size(), 1u) << c.period;
    EXPECT_EQ(taken.rsis[0]->Confirm, c.want) << c.period << " " << c.age.count();
  }
}

}  // namespace
}  // namespace modules
