#include "modules/candle_fanout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/util.h"
#include "core/write_log.h"
#include "platform/time/time.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/store_fixture.h"

namespace modules {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The fan-out of one candle, watched from the queues it feeds and the store.
class CandleFanOutTest : public test_support::StoreTest {
 protected:
  CandleFanOutTest() {
    Configure(R"({"focusList": ["INST1"],
                  "softCandleSegmentList": [
                    {"startTime": "2024-01-01 00:00.000", "enabled": true, "seg": "5m"}]})");
    core_.CreateWorkQueues();
    core_.WriteLogChan = std::make_unique<core::Queue<core::WriteLog>>(io_.get_executor(), 0);
    for (const char* name :
         {"VORKA_SAVECANDLE", "VORKA_MAKESERIES", "VORKA_MAKEMAX", "VORKA_MAKESOFTCANDLE"}) {
      env_.Unset(name);
    }
  }

  static std::shared_ptr<MyCandle> Candle(std::string inst, std::string period,
                                          std::string from = "upstream",
                                          std::string quote_volume = "20") {
    const std::int64_t start = platform::time::Now().UnixMillis() / 300'000 * 300'000;
    auto candle = std::make_shared<MyCandle>();
    candle->Candle.InstID = std::move(inst);
    candle->Candle.Period = std::move(period);
    candle->Candle.From = std::move(from);
    candle->Candle.Data = std::vector<platform::json::Value>{
        std::to_string(start), "10", "11", "9", "10", "2", std::move(quote_volume)};
    return candle;
  }

  struct Seen {
    std::vector<std::chrono::steady_clock::duration> indicator_offers;  // since Process
    std::vector<std::shared_ptr<core::Candle>> indicator_candles;
    std::vector<std::shared_ptr<core::WriteLog>> shipments;
  };

  // What a test waits for; checked while the loop runs, as the store writes
  // and hand-overs it looks for land only then.
  using Until = std::function<asio::awaitable<bool>(const Seen&)>;

  // Processes `candle` and watches the indicator and write-log queues for at
  // least `watch` and then until `until` holds (for 10 s at most).
  Seen Process(std::shared_ptr<MyCandle> candle, std::chrono::milliseconds watch = 400ms,
               Until until = nullptr) {
    Seen seen;
    const auto began = std::chrono::steady_clock::now();
    test_support::RunAllAsync(io_, TakeIndicator(seen, began), TakeShipments(seen),
                              Drive(std::move(candle), seen, watch, std::move(until)));
    return seen;
  }

  // Whether `key` is in the store, asked from inside the loop.
  Until KeyExists(std::string key) {
    // The command is built here: GCC 12 miscompiles a braced list inside a coroutine.
    return [this, key](const Seen&) { return AnswersOne({"EXISTS", key}); };
  }
  asio::awaitable<bool> AnswersOne(std::vector<std::string> command) {
    auto [reply, err] = co_await core_.RedisLocalCli->Command(std::move(command));
    co_return err.ok() && reply.integer == 1;
  }
  // A condition on what the queues took, as an Until answers it.
  static asio::awaitable<bool> Holds(bool holds) { co_return holds; }

  test_support::ScopedEnv env_;

 private:
  asio::awaitable<void> TakeIndicator(Seen& seen, std::chrono::steady_clock::time_point began) {
    while (true) {
      auto [ec, candle] =
          co_await core_.MakeMaXsChan->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      seen.indicator_offers.push_back(std::chrono::steady_clock::now() - began);
      seen.indicator_candles.push_back(std::move(candle));
    }
  }
  asio::awaitable<void> TakeShipments(Seen& seen) {
    while (true) {
      auto [ec, shipment] =
          co_await core_.WriteLogChan->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      seen.shipments.push_back(std::move(shipment));
    }
  }
  asio::awaitable<void> Drive(std::shared_ptr<MyCandle> candle, const Seen& seen,
                              std::chrono::milliseconds watch, Until until) {
    candle->Process(core_);
    co_await test_support::SleepFor(watch);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    // No co_await inside the condition: GCC 12 does not short-circuit past it.
    while (until && std::chrono::steady_clock::now() < give_up) {
      if (co_await until(seen)) break;
      co_await test_support::SleepFor(10ms);
    }
    core_.MakeMaXsChan->cancel();
    core_.WriteLogChan->cancel();
  }
};

TEST_F(CandleFanOutTest, ACandleOutsideTheFocusListStartsNothing) {
  for (const char* name : {"VORKA_SAVECANDLE", "VORKA_MAKEMAX", "VORKA_MAKESOFTCANDLE"}) {
    env_.Set(name, "true");
  }
  const Seen seen = Process(Candle("OTHER", "1m", "soft|h"));
  EXPECT_TRUE(seen.indicator_offers.empty());
  EXPECT_TRUE(seen.shipments.empty());
  EXPECT_EQ(RedisInt({"DBSIZE"}), 0);
}

// A store that refuses the candle is logged, and the indicators still get the
// stamped record, no sooner than the pause that lets a store land first.
TEST_F(CandleFanOutTest, IndicatorsGetTheCandleAfterTheirPauseEvenWhenTheStoreFails) {
  env_.Set("VORKA_SAVECANDLE", "true").Set("VORKA_MAKEMAX", "true");
  test_support::LogCapture log;
  auto candle = Candle("INST1", "1m", "upstream", "0");  // refused price
  const Seen seen = Process(candle, 0ms, [&](const Seen& s) {
    return Holds(!s.indicator_offers.empty() && log.Count("SetToKey err: ") > 0);
  });
  ASSERT_EQ(seen.indicator_offers.size(), 1u);
  EXPECT_GE(seen.indicator_offers[0], 200ms);
  // The indicators read the start time that the store gave the record.
  EXPECT_EQ(seen.indicator_candles[0]->Timestamp.UnixMillis(),
            core::ToInt64(candle->Candle.Data->front()));
  EXPECT_EQ(log.Count("SetToKey err: "), 1) << log.Text();
}

TEST_F(CandleFanOutTest, ASoftCandleIsShippedWithEverySwitchOff) {
  // Watched for the indicators' pause, so that an offer made by mistake is seen.
  const Seen seen = Process(Candle("INST1", "5m", "soft|h"), 400ms,
                            [](const Seen& s) { return Holds(!s.shipments.empty()); });
  ASSERT_EQ(seen.shipments.size(), 1u);
  EXPECT_EQ(seen.shipments[0]->Tag, "gorvane.log.candle.5m");
  EXPECT_TRUE(seen.indicator_offers.empty());
  EXPECT_EQ(RedisInt({"DBSIZE"}), 0);
}

// Soft candles come from one-minute candles only, and only with their switch.
TEST_F(CandleFanOutTest, OnlyOneMinuteCandlesFeedTheSoftCandles) {
  struct Case {
    const char* period;
    const char* soft_switch;
    bool derived;
  };
  for (const Case& c :
       {Case{"1m", "true", true}, Case{"5m", "true", false}, Case{"1m", "True", false}}) {
    SCOPED_TRACE(std::string(c.period) + " " + c.soft_switch);
    Redis({"FLUSHALL"});
    env_.Set("VORKA_MAKESOFTCANDLE", c.soft_switch);
    // The derived candle waits on the candle queue; nobody takes it here.
    Process(Candle("INST1", c.period), 100ms,
            c.derived ? KeyExists("INST1|5m|candleData") : nullptr);
    EXPECT_EQ(RedisInt({"EXISTS", "INST1|5m|candleData"}), c.derived ? 1 : 0);
  }
}

}  // namespace
}  // namespace modules
