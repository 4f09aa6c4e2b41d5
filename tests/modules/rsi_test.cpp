/*
 * Covers the RSI code at three levels: the arithmetic functions against fixed numbers, MakeRsi
 * against stored candles, and the process loops that turn a record into a write-log shipment.
 * Because the golden series pin the arithmetic, the MakeRsi tests take their expected values from
 * those same functions and check which closes are read, in which order, and what gets queued. The
 * loop test pushes one record in and takes one shipment out while a helper drives the io_context.
 */
#include "modules/rsi.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/core.h"
#include "core/log_capture.h"
#include "core/util.h"
#include "core/write_log.h"
#include "modules/dispatch.h"
#include "modules/indicator_fixture.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "support/run_async.h"

namespace modules {
namespace {

namespace asio = boost::asio;
namespace ptime = platform::time;

// Runs the process loops against a bare Core. The log level is set through a free function and so
// outlives the fixture, hence the destructor that puts it at Info.
class RsiLoopTest : public ::testing::Test {
 protected:
  RsiLoopTest() {
    core_.CreateWorkQueues();
    core_.WriteLogChan = std::make_unique<core::Queue<core::WriteLog>>(io_.get_executor(), 0);
    platform::log::SetLevel(platform::log::Level::Debug);
  }
  ~RsiLoopTest() override { platform::log::SetLevel(platform::log::Level::Info); }

  // Queues `record` on `queue` and returns the shipment that reached the write-log queue.
  template <typename R>
  std::shared_ptr<core::WriteLog> Through(core::Queue<R>& queue, R record) {
    std::shared_ptr<core::WriteLog> got;
    test_support::RunAllAsync(
        io_,
        [](core::Queue<R>& q, R r) -> asio::awaitable<void> {
          co_await q.async_send(boost::system::error_code(), std::make_shared<R>(std::move(r)),
                                asio::use_awaitable);
        }(queue, std::move(record)),
        [](core::Core& core, std::shared_ptr<core::WriteLog>& out) -> asio::awaitable<void> {
          out = co_await core.WriteLogChan->async_receive(asio::use_awaitable);
        }(core_, got));
    return got;
  }

  test_support::LogCapture log_;
  // Must come before core_: the queues are built on its executor, and reverse destruction then
  // takes them down while the io_context still exists.
  asio::io_context io_;
  core::Core core_{io_.get_executor()};
};

// What the loops take reaches the write-log queue as it was, LastUpdate
// included; only the shipping identity is added.
TEST_F(RsiLoopTest, SamplesReachTheWriteLogQueueUnchangedButForTheirId) {
  asio::co_spawn(io_, RsisProcess(core_), asio::detached);
  asio::co_spawn(io_, StockRsisProcess(core_), asio::detached);

  core::Rsi rsi;
  rsi.InstID = "BTC-USDT";
  rsi.Period = "1m";
  rsi.Timestamp = core::Int64ToTime(1700000000000).first;
  rsi.Ts = 1700000000000;
  rsi.Count = 14;
  // Lies 30.5 s after Ts, so a loop that stamped its own time or copied Ts would change the JSON
  // compared below.
  rsi.LastUpdate = core::Int64ToTime(1700000030500).first;
  rsi.RsiVol = 61.5;
  rsi.Confirm = true;
  auto shipped = Through(*core_.RsiProcessChan, rsi);
  // The id hashes instrument, period and Ts in hexadecimal, joined without a separator:
  // 1700000000000 is 18bcfe56800.
  rsi.Id = core::HashString("BTC-USDT1m18bcfe56800");
  EXPECT_EQ(shipped->Content, platform::json::Encode(rsi));
  EXPECT_EQ(shipped->Tag, "gorvane.log.rsi.1m");

  core::StockRsi stock;
  stock.InstID = "ETH-USDT";
  stock.Period = "5m";
  stock.Ts = 1700000000000;
  stock.LastUpdate = core::Int64ToTime(1700000030500).first;
  stock.KVol = stock.DVol = 0.5;
  shipped = Through(*core_.StockRsiProcessChan, stock);
  stock.Id = core::HashString("ETH-USDT5m18bcfe56800");
  EXPECT_EQ(shipped->Content, platform::json::Encode(stock));
  EXPECT_EQ(shipped->Tag, "gorvane.log.stockRsi.5m");

  // The spelling is part of the logged text and has to match it.
  EXPECT_EQ(log_.Count("rsi recieved:&{ BTC-USDT 1m "), 1);
  EXPECT_EQ(log_.Count("stockrsi recieved:&{ ETH-USDT 5m "), 1);
}

// n prices yield n - period + 1 values, and at least period + 1 prices are needed. The first value
// averages the first period changes; smoothing then starts by reading the last of them again. For
// 4, 2, 2, 3 and period 2 the averages begin at gain 0, loss 1 (RSI 0), become 0 and 0.5 on
// re-reading 2 -> 2 (RSI 0), then 0.5 and 0.25 on 2 -> 3, so 100 * 0.5 / 0.75 = 200 / 3.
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
      {"strictly rising", rising, 14, {100, 100}, ""},
      // Zero loss wins over zero gain.
      {"constant", {5, 5, 5, 5, 5, 5}, 3, {100, 100, 100, 100}, ""},
      // The smoothing re-reads the change 2 -> 1: gain 0.25, loss 0.75.
      {"up then down", {1, 2, 1}, 2, {50, 25}, ""},
      {"down, flat, up", {4, 2, 2, 3}, 2, {0, 0, 200.0 / 3}, ""},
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

// Each raw value places the last RSI of a window between the window's lowest and highest, from 0
// to 1, with 0 for a flat window. K averages the raw line over k values and D averages K over d.
// In `mixed` the windows 0 10 5, 10 5 10, 5 10 0 and 10 0 20 give 0.5, 1, 0, 1, whose averages
// over 3 are 0.5 and 2 / 3.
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
    ASSERT_EQ(lines.K.size(), c.want_k.size()) << c.name;
    ASSERT_EQ(lines.D.size(), c.want_d.size()) << c.name;
    for (std::size_t i = 0; i < lines.K.size(); ++i)
      EXPECT_DOUBLE_EQ(lines.K[i], c.want_k[i]) << c.name;
    for (std::size_t i = 0; i < lines.D.size(); ++i)
      EXPECT_DOUBLE_EQ(lines.D[i], c.want_d[i]) << c.name;
  }
}

class MakeRsiTest : public test_support::IndicatorTest {
 protected:
  // `n` 1m closes that move both ways and are not symmetric in time, so that
  // reading them in the wrong order changes the RSI.
  static std::vector<std::string> Closes(int n) {
    std::vector<std::string> out;
    // Starts 10, 11, 14, 12, 13, 15, 12: the squares modulo 7 supply the ups and downs, and the
    // integer division i / 4 adds a slow rise.
    for (int i = 0; i < n; ++i) out.push_back(std::to_string(10 + (i * i) % 7 + i / 4));
    return out;
  }
  static std::vector<double> Prices(const std::vector<std::string>& closes) {
    std::vector<double> out;
    for (const auto& c : closes) out.push_back(std::stod(c));
    return out;
  }
};

TEST_F(MakeRsiTest, TooFewCandlesAreRefused) {
  const std::int64_t t0 = RecentStart(1);
  // The series ends at t0 with 27 candles, one short of the 28 that the next test shows to be
  // enough for period 14.
  StoreSeries("1m", t0 - 26 * kMinute, 1, Closes(27));
  auto [result, taken] = RunTaking(MakeRsi(core_, *CandleAt("1m", t0), 14, true));
  EXPECT_EQ(result.first.message(), "sortedSet长度不足:27 ,无法进行rsi计算");
  EXPECT_EQ(result.second, 0);
  EXPECT_TRUE(taken.rsis.empty());
  EXPECT_TRUE(taken.stock_rsis.empty());
}

TEST_F(MakeRsiTest, RsiAndStochasticRsiOfTheNewestCandlesOldestFirst) {
  const std::int64_t t0 = RecentStart(1);
  // 28 closes give 28 - 14 + 1 = 15 RSI values, and those give 15 - 14 + 1 = 2 raw stochastic
  // values.
  const auto closes = Closes(28);
  StoreSeries("1m", t0 - 27 * kMinute, 1, closes);
  auto trigger = CandleAt("1m", t0);
  auto [result, taken] = RunTaking(MakeRsi(core_, *trigger, 14, true));
  ASSERT_TRUE(result.first.ok()) << result.first.message();
  EXPECT_EQ(result.second, 0);

  const auto [want_rsi, rsi_err] = CalculateRSI(Prices(closes), 14);
  ASSERT_TRUE(rsi_err.ok());
  const auto [want_lines, stoch_err] = CalculateStochRSI(want_rsi, 14, 3, 3);
  ASSERT_TRUE(stoch_err.ok());
  ASSERT_EQ(taken.rsis.size(), 1u);
  const core::Rsi& rsi = *taken.rsis[0];
  // Exact equality can be asked for, as both sides run the same arithmetic on the same closes.
  EXPECT_EQ(rsi.RsiVol, want_rsi.back());
  EXPECT_EQ(rsi.InstID, "INST1");
  EXPECT_EQ(rsi.Period, "1m");
  EXPECT_EQ(rsi.Ts, t0);
  EXPECT_EQ(rsi.Count, 14);
  EXPECT_EQ(rsi.Timestamp, trigger->Timestamp);
  // No id yet: RsisProcess adds it when it ships the record.
  EXPECT_TRUE(rsi.Id.empty());
  ASSERT_EQ(taken.stock_rsis.size(), 1u);
  const core::StockRsi& stock = *taken.stock_rsis[0];
  EXPECT_EQ(stock.KVol, want_lines.K.back());
  EXPECT_EQ(stock.KVol, stock.DVol);  // two raw values: no smoothing applies
  EXPECT_EQ(stock.Count, 14);
  EXPECT_EQ(stock.Ts, t0);
  EXPECT_TRUE(stock.Confirm);
}

TEST_F(MakeRsiTest, WithoutStochasticOnlyAnRsiAndAMissingCloseCountsAsZero) {
  const std::int64_t t0 = RecentStart(1);
  auto closes = Closes(24);
  StoreSeries("1m", t0 - 23 * kMinute, 1, closes);
  // A stored candle whose Data ends before the close keeps its place with 0.
  const std::int64_t short_at = t0 - 10 * kMinute;
  auto short_candle = CandleAt("1m", short_at);
  short_candle->Data->resize(4);
  Store(*short_candle, short_at);
  // Index 13 is the candle 10 minutes before t0, since the first of the 24 lies 23 minutes before
  // it.
  closes[13] = "0";

  auto [result, taken] = RunTaking(MakeRsi(core_, *CandleAt("1m", t0), 12, false));
  ASSERT_TRUE(result.first.ok()) << result.first.message();
  ASSERT_EQ(taken.rsis.size(), 1u);
  EXPECT_EQ(taken.rsis[0]->RsiVol, CalculateRSI(Prices(closes), 12).first.back());
  EXPECT_EQ(taken.rsis[0]->Count, 12);
  EXPECT_TRUE(taken.stock_rsis.empty());
}

TEST_F(MakeRsiTest, ConfirmedOnceThePeriodLessAMinuteHasPassed) {
  struct Case {
    const char* period;
    std::int64_t minutes;
    std::chrono::seconds age;
    bool want;
  };
  // The limit is 0 s for 1m and 240 s for 5m, so 30 s and 241 s fall on either side of the latter.
  const Case cases[] = {
      {"1m", 1, std::chrono::seconds(30), true},
      {"5m", 5, std::chrono::seconds(30), false},
      {"5m", 5, std::chrono::seconds(4 * 60 + 1), true},
  };
  for (const Case& c : cases) {
    const std::int64_t t0 = RecentStart(c.minutes);
    StoreSeries(c.period, t0 - 23 * c.minutes * kMinute, c.minutes, Closes(24));
    auto trigger = CandleAt(c.period, t0);
    // Time that passes before MakeRsi compares the age only adds to it: 241 s stays past the
    // limit, and 30 s has 210 s to spare.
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
