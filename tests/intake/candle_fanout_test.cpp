#include "intake/candle_fanout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "indicators/moving_average_task.h"
#include "metrics/service_metrics.h"
#include "platform/time/time.h"
#include "records/util.h"
#include "runtime/core.h"
#include "series/plate.h"
#include "shipping/ship_queue.h"
#include "shipping/write_log.h"
#include "support/core_store_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/series_fixture.h"

namespace modules {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::json::Value;

// The fan-out of one candle, watched from the queues it feeds and the store.
class CandleFanOutTest : public test_support::StoreTest {
 protected:
  CandleFanOutTest() {
    Configure(R"({"focusList": ["INST1"],
                  "softCandleSegmentList": [
                    {"startTime": "2024-01-01 00:00.000", "enabled": true, "seg": "5m"}]})");
    core_.CreateWorkQueues();
    core_.Shipments = std::make_unique<core::ShipQueue>(io_.get_executor(), 100);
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
    std::vector<std::shared_ptr<const core::Candle>> indicator_candles;
    std::vector<std::shared_ptr<const core::WriteLog>> shipments;
  };

  // What a test waits for; checked while the loop runs, as the store writes
  // and hand-overs it looks for land only then.
  using Until = std::function<asio::awaitable<bool>(const Seen&)>;

  // Processes `candle` and watches the indicator and shipping queues for at
  // least `watch` and then until `until` holds (for 10 s at most).
  Seen Process(std::shared_ptr<MyCandle> candle, std::chrono::milliseconds watch = 400ms,
               Until until = nullptr) {
    Seen seen;
    const auto began = std::chrono::steady_clock::now();
    test_support::RunAllAsync(io_, TakeIndicator(seen, began),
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
  // Moves what waits to be shipped into `seen`, one record at a time.
  void TakeShipments(Seen& seen) {
    while (core_.Shipments->size() > 0) seen.shipments.push_back(core_.Shipments->Take(0));
  }
  asio::awaitable<void> Drive(std::shared_ptr<MyCandle> candle, Seen& seen,
                              std::chrono::milliseconds watch, Until until) {
    candle->Process(core_);
    co_await test_support::SleepFor(watch);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    // No co_await inside the condition: GCC 12 does not short-circuit past it.
    while (until && std::chrono::steady_clock::now() < give_up) {
      TakeShipments(seen);
      if (co_await until(seen)) break;
      co_await test_support::SleepFor(10ms);
    }
    TakeShipments(seen);
    core_.MakeMaXsChan->cancel();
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

// Timed from the fan-out's taking to the end of the store write; a candle
// the store refuses writes nothing and is not timed.
TEST_F(CandleFanOutTest, AStoredCandleIsTimedFromItsTaking) {
  env_.Set("VORKA_SAVECANDLE", "true");
  platform::metrics::Histogram& durations = core::Metrics().candle_store_duration;
  struct Case {
    const char* name;
    std::shared_ptr<MyCandle> candle;
    std::uint64_t timed;
  };
  const Case cases[] = {{"stored", Candle("INST1", "1m"), 1},
                        {"refused", Candle("INST1", "1m", "upstream", "0"), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = durations.Read();
    test_support::LogCapture log;
    const auto began = std::chrono::steady_clock::now();
    // Until the save task is done, one way or the other.
    Process(c.candle, 0ms, [&](const Seen&) {
      return Holds(durations.Read().cumulative.back() > before.cumulative.back() ||
                   log.Count("SetToKey err: ") > 0);
    });
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const auto after = durations.Read();
    EXPECT_EQ(after.cumulative.back() - before.cumulative.back(), c.timed);
    EXPECT_GE(after.sum, before.sum);
    EXPECT_LE(after.sum - before.sum, elapsed);
  }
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

class InsertIntoPlateTest : public test_support::SeriesTestOn<test_support::StoreTest> {
 protected:
  core::AdmittedCandle CandleOf(std::string inst, std::string period, std::int64_t ms) {
    core::Candle candle;
    candle.InstID = std::move(inst);
    candle.Period = std::move(period);
    candle.Data = std::vector<Value>{std::to_string(ms), "1", "2", "0.5", "1.5", "10", "15"};
    return *core::AdmittedCandle::Admit(candle).first;
  }

  static MyMaX MaXOf(std::int64_t count, std::string period, std::int64_t ms) {
    MyMaX my;
    my.MaX.InstID = "INST1";
    my.MaX.Period = std::move(period);
    my.MaX.Count = count;
    my.MaX.Data = std::vector<Value>{static_cast<double>(ms), 2.5, static_cast<double>(count)};
    return my;
  }

  // The coaster of `period` in the plate PlateMap now holds for `inst`.
  core::Coaster* Stored(const std::string& inst, const std::string& period) {
    auto it = core_.PlateMap.find(inst);
    if (it == core_.PlateMap.end() || !it->second->CoasterMap) return nullptr;
    auto c = it->second->CoasterMap->find("period" + period);
    return c == it->second->CoasterMap->end() ? nullptr : &c->second;
  }
};

TEST_F(InsertIntoPlateTest, CandleGoesIntoTheFreshlyLoadedPlate) {
  const std::int64_t t1 = PeriodsAgo(1, 2);
  const std::int64_t t5 = PeriodsAgo(5, 2);
  StoreSeries("INST1", "1m", {t1});
  StoreSeries("INST1", "5m", {t5});
  // 1m comes with the plate; 5m is made on demand.
  Configure(R"({"candleDimentions":["1m"]})");
  core_.PlateMap["INST1"] = std::make_shared<core::Plate>();
  const auto previous = core_.PlateMap["INST1"];

  for (const auto& [period, start] : {std::pair("1m", t1), std::pair("5m", t5)}) {
    SCOPED_TRACE(period);
    const core::AdmittedCandle candle = CandleOf("INST1", period, start + 60'000 * 5);
    auto [slot, err] = Run(InsertIntoPlate(core_, candle));
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(slot.has_value());
    EXPECT_TRUE(slot->empty());

    ASSERT_NE(core_.PlateMap["INST1"], previous);
    core::Coaster* coaster = Stored("INST1", period);
    ASSERT_NE(coaster, nullptr);
    ASSERT_EQ(coaster->CandleList.List->size(), 2u);
    EXPECT_EQ(coaster->CandleList.List->back()->Data->front(), candle.Record().Data->front());
    EXPECT_GT(coaster->LastUpdateTime, 0);
  }
}

TEST_F(InsertIntoPlateTest, CandleWithoutAUsableCoasterGetsTheErrorLine) {
  Configure(R"({"candleDimentions":["1m"]})");
  // abc's candle set is not a sorted set: its coaster cannot be made. xyz's
  // stored plate has a coaster without an instrument.
  Redis({"SET", "candle1m|abc|sortedSet", "not a sorted set"});
  Redis({"SET", "xyz|plate", R"({"instId":"\"xyz\"","coasterMap":{"period1m":{"instID":""}}})"});
  struct Case {
    const char* inst;
    const char* want;
  };
  const Case cases[] = {
      {"abc", "coaster创建失败 candle instID: abc; period: 1m coasterFounded:  false   \n"},
      {"xyz", "coaster创建失败 candle instID: xyz; period: 1m coasterFounded:  true   \n"},
  };
  for (const Case& c : cases) {
    // Twice: the lock must have been released on the way out.
    for (int round = 0; round < 2; ++round) {
      auto [slot, err] = Run(InsertIntoPlate(core_, CandleOf(c.inst, "1m", PeriodsAgo(1, 0))));
      EXPECT_EQ(err.message(), c.want);
      EXPECT_FALSE(slot.has_value());
    }
    EXPECT_NE(core_.PlateMap[c.inst], nullptr) << c.inst;
  }
}

TEST_F(InsertIntoPlateTest, MovingAverageGoesToItsListOrIntoADiscardedCoaster) {
  const std::int64_t t1 = PeriodsAgo(1, 2);
  StoreSeries("INST1", "1m", {t1});
  Configure(R"({"candleDimentions":["1m"]})");

  auto [slot, err] = Run(MaXOf(30, "1m", t1 + 60'000).InsertIntoPlate(core_));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(slot.has_value());
  core::Coaster* coaster = Stored("INST1", "1m");
  ASSERT_NE(coaster, nullptr);
  EXPECT_EQ(coaster->Ma30List.List->size(), 2u);
  EXPECT_EQ(coaster->Ma7List.List->size(), 1u);

  // 5m's candle set is unreadable: the push lands in a coaster that is thrown away.
  Redis({"SET", "candle5m|INST1|sortedSet", "not a sorted set"});
  std::tie(slot, err) = Run(MaXOf(7, "5m", PeriodsAgo(5, 0)).InsertIntoPlate(core_));
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(slot.has_value());
  EXPECT_EQ(Stored("INST1", "5m"), nullptr);
  EXPECT_NE(Stored("INST1", "1m"), nullptr);

  // Only 7- and 30-period samples have a list.
  std::tie(slot, err) = Run(MaXOf(14, "1m", t1).InsertIntoPlate(core_));
  EXPECT_TRUE(err.ok());
  EXPECT_FALSE(slot.has_value());
}

// Inserts `candle` and notes "{instID} {period}" once it is in.
asio::awaitable<void> Insert(core::Core& core, core::AdmittedCandle candle,
                             std::vector<std::string>* done) {
  auto [slot, err] = co_await InsertIntoPlate(core, candle);
  EXPECT_TRUE(err.ok()) << err.message();
  done->push_back(candle.Record().InstID + " " + candle.Record().Period);
}

// Holds the lock of `inst` until `until` inserts are in.
asio::awaitable<void> Hold(core::Core& core, std::string inst, std::vector<std::string>* done,
                           std::size_t until) {
  auto guard = co_await core.Mu->Lock(inst);
  while (done->size() < until) co_await test_support::SleepFor(std::chrono::milliseconds(1));
  done->push_back("released " + inst);
}

// Stores the candle as the save path does, then inserts it, as the fan-out's
// two tasks would.
asio::awaitable<void> StoreAndInsert(core::Core& core, core::AdmittedCandle candle, std::int64_t ms,
                                     std::vector<std::string>* done) {
  const core::Candle& record = candle.Record();
  const std::string prefix = "candle" + record.Period + "|" + record.InstID + "|";
  const std::string key = prefix + "ts:" + std::to_string(ms);
  const std::string json = platform::json::Encode(record);
  const std::string set = prefix + "sortedSet";
  const std::string score = std::to_string(ms);
  co_await core.RedisLocalCli->Command("SET", key, json);
  co_await core.RedisLocalCli->Command("ZADD", set, score, key);
  co_await Insert(core, std::move(candle), done);
}

TEST_F(InsertIntoPlateTest, AnInstrumentWaitsOnlyForItsOwnInserts) {
  Configure(R"({"candleDimentions":["1m"]})");
  StoreSeries("INST1", "1m", {PeriodsAgo(1, 2)});
  StoreSeries("INST2", "1m", {PeriodsAgo(1, 2)});
  std::vector<std::string> done;
  // While INST1's lock is held, INST2's insert goes through and INST1's waits.
  test_support::RunAllAsync(io_, Hold(core_, "INST1", &done, 1),
                            Insert(core_, CandleOf("INST1", "1m", PeriodsAgo(1, 0)), &done),
                            Insert(core_, CandleOf("INST2", "1m", PeriodsAgo(1, 0)), &done));
  EXPECT_EQ(done, (std::vector<std::string>{"INST2 1m", "released INST1", "INST1 1m"}));
  EXPECT_EQ(core_.Mu->size(), 0u);
}

TEST_F(InsertIntoPlateTest, OneInstrumentsInsertsStayInArrivalOrder) {
  // 5m is not configured: its insert makes the coaster on demand and so takes
  // longer than the 1m insert behind it, which must still wait for it.
  Configure(R"({"candleDimentions":["1m"]})");
  StoreSeries("INST1", "1m", {PeriodsAgo(1, 2)});
  StoreSeries("INST1", "5m", {PeriodsAgo(5, 2)});
  std::vector<std::string> done;
  const core::AdmittedCandle last = CandleOf("INST1", "1m", PeriodsAgo(1, 0));
  test_support::RunAllAsync(io_, Insert(core_, CandleOf("INST1", "5m", PeriodsAgo(5, 0)), &done),
                            Insert(core_, last, &done));
  EXPECT_EQ(done, (std::vector<std::string>{"INST1 5m", "INST1 1m"}));
  // The plate is the one the later insert loaded and pushed into.
  EXPECT_EQ(Stored("INST1", "5m"), nullptr);
  core::Coaster* coaster = Stored("INST1", "1m");
  ASSERT_NE(coaster, nullptr);
  EXPECT_EQ(coaster->CandleList.List->back()->Data->front(), last.Record().Data->front());
  EXPECT_EQ(core_.Mu->size(), 0u);
}

TEST_F(InsertIntoPlateTest, ThePlateAfterConcurrentInsertsIsTheStoresContent) {
  Configure(R"({"candleDimentions":["1m","5m"]})");
  std::vector<std::string> done;
  std::vector<asio::awaitable<void>> tasks;
  for (std::int64_t back = 5; back >= 0; --back) {
    for (const char* inst : {"INST1", "INST2"}) {
      for (std::int64_t minutes : {1, 5}) {
        const std::int64_t ms = PeriodsAgo(minutes, back);
        const std::string period = std::to_string(minutes) + "m";
        tasks.push_back(StoreAndInsert(core_, CandleOf(inst, period, ms), ms, &done));
      }
    }
  }
  test_support::RunAllAsync(io_, std::move(tasks));
  ASSERT_EQ(done.size(), 24u);
  EXPECT_EQ(core_.Mu->size(), 0u);

  for (const char* inst : {"INST1", "INST2"}) {
    SCOPED_TRACE(inst);
    auto fresh = Run(core::LoadPlate(core_.series(), inst)).first;
    for (const char* period : {"1m", "5m"}) {
      SCOPED_TRACE(period);
      core::Coaster* coaster = Stored(inst, period);
      ASSERT_NE(coaster, nullptr);
      const core::CandleList& want =
          fresh->CoasterMap->at("period" + std::string(period)).CandleList;
      ASSERT_EQ(coaster->CandleList.List->size(), 6u);
      ASSERT_EQ(want.List->size(), 6u);
      for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(core::ToInt64((*coaster->CandleList.List)[i]->Data->front()),
                  core::ToInt64((*want.List)[i]->Data->front()));
      }
    }
  }
}

// One sample for the series, and what its insert gave.
struct Insertion {
  const char* kind;  // "candle" or "ma"
  const char* period;
  std::int64_t ms;
  std::int64_t count = 0;  // of a moving average
  // A candle's admitted record, made once so that every run pushes the same stamps.
  std::shared_ptr<const core::AdmittedCandle> candle = nullptr;
};

struct Outcome {
  bool slot = false;
  std::string evicted;  // Data[0] of the evicted item
  std::string err;
  bool operator==(const Outcome&) const = default;
};

asio::awaitable<void> InsertOne(core::Core& core, Insertion in, Outcome* out) {
  std::pair<core::PushSlot, platform::Error> result;
  if (std::string_view(in.kind) == "candle") {
    result = co_await InsertIntoPlate(core, *in.candle);
  } else {
    MyMaX max;
    max.MaX.InstID = "INST1";
    max.MaX.Period = in.period;
    max.MaX.Count = in.count;
    max.MaX.Data = std::vector<Value>{static_cast<double>(in.ms), 2.5, 7.0};
    result = co_await max.InsertIntoPlate(core);
  }
  auto& [slot, err] = result;
  out->slot = slot.has_value();
  if (slot && slot->candle) out->evicted = platform::json::Encode(slot->candle->Data->front());
  if (slot && slot->max) out->evicted = platform::json::Encode(slot->max->Data->front());
  out->err = err.message();
}

// The plate as JSON, without the push stamps (a time and random tags).
std::string Unstamped(const core::Plate& plate) {
  static const std::regex kStamps(R"re("(lastUpdateTime|updateNickName)":("[A-Za-z]*"|\d+))re");
  return std::regex_replace(platform::json::Encode(plate), kStamps, R"("$1":-)");
}

TEST_F(InsertIntoPlateTest, InsertsQueuedTogetherShareOneLoadAndGiveWhatOneAtATimeGives) {
  Configure(R"({"candleDimentions":["1m","5m"]})");
  // A full 1m list (24 minutes), so that a new minute evicts the oldest.
  std::vector<std::int64_t> minutes;
  for (std::int64_t back = 0; back < 24; ++back) minutes.push_back(PeriodsAgo(1, back));
  StoreSeries("INST1", "1m", minutes);
  StoreSeries("INST1", "5m", {PeriodsAgo(5, 2), PeriodsAgo(5, 1)});
  const std::int64_t next = PeriodsAgo(1, 0) + kMinute;
  std::vector<Insertion> inserts = {
      {"candle", "1m", next},                // evicts the oldest minute
      {"ma", "1m", next, 7},                 // evicts too
      {"candle", "5m", PeriodsAgo(5, 1)},    // replaces a stored candle
      {"candle", "3m", PeriodsAgo(3, 0)},    // a coaster made on demand
      {"ma", "30m", PeriodsAgo(30, 0), 30},  // no coaster of its own: thrown away
      {"candle", "1m", next},                // not in the store: evicts again
      {"ma", "1m", next, 14},                // no list for 14 periods
      {"candle", "5m", PeriodsAgo(5, 0)},    // appended
  };
  for (Insertion& in : inserts) {
    if (std::string_view(in.kind) != "candle") continue;
    core::Candle candle;
    candle.InstID = "INST1";
    candle.Period = in.period;
    candle.Data = std::vector<Value>{std::to_string(in.ms), "1", "2", "0.5", "1.5", "10", "15"};
    in.candle =
        std::make_shared<const core::AdmittedCandle>(*core::AdmittedCandle::Admit(candle).first);
  }
  Redis({"SET", "candle30m|INST1|sortedSet", "not a sorted set"});

  auto exists_calls = [&] {
    const std::string stats = RedisText({"INFO", "commandstats"});
    const std::string tag = "cmdstat_exists:calls=";
    const auto at = stats.find(tag);
    return at == std::string::npos ? 0 : std::stoll(stats.substr(at + tag.size()));
  };

  // One at a time: each insert loads the plate itself.
  std::vector<Outcome> alone(inserts.size());
  Redis({"CONFIG", "RESETSTAT"});
  for (std::size_t i = 0; i < inserts.size(); ++i) Run(InsertOne(core_, inserts[i], &alone[i]));
  EXPECT_EQ(exists_calls(), static_cast<std::int64_t>(inserts.size()));
  const std::string plate_alone = Unstamped(*core_.PlateMap.at("INST1"));
  EXPECT_EQ(alone[0].evicted, platform::json::Encode(Value(std::to_string(minutes.back()))));
  EXPECT_EQ(alone[4], (Outcome{true, "", ""}));
  EXPECT_EQ(alone[6], (Outcome{false, "", ""}));

  // All at once behind a held lock: the first loads the plate for all of them.
  core_.PlateMap.clear();
  std::vector<Outcome> together(inserts.size());
  std::vector<std::string> done;
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(Hold(core_, "INST1", &done, 0));
  for (std::size_t i = 0; i < inserts.size(); ++i) {
    tasks.push_back(InsertOne(core_, inserts[i], &together[i]));
  }
  Redis({"CONFIG", "RESETSTAT"});
  test_support::RunAllAsync(io_, std::move(tasks));
  EXPECT_EQ(exists_calls(), 1);
  EXPECT_EQ(together, alone);
  EXPECT_EQ(Unstamped(*core_.PlateMap.at("INST1")), plate_alone);
  EXPECT_EQ(core_.Mu->size(), 0u);
  EXPECT_TRUE(core_.PlateInserts.empty());
}

}  // namespace
}  // namespace modules
