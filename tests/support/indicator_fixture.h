#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/time/time.h"
#include "records/candle.h"
#include "records/max.h"
#include "records/rsi.h"
#include "records/store_key.h"
#include "records/util.h"
#include "support/core_store_fixture.h"

namespace test_support {

// The indicators' store: candles of one instrument written straight into a
// private redis-server, the work queues, and receivers for the samples the
// indicators hand on.
class IndicatorTest : public StoreTest {
 protected:
  static constexpr std::int64_t kMinute = 60'000;

  IndicatorTest() {
    core_.CreateWorkQueues();
    platform::log::SetLevel(platform::log::Level::Debug);
  }
  ~IndicatorTest() override { platform::log::SetLevel(platform::log::Level::Info); }

  // A period start a few periods back, so that nothing stored there is pruned as too old.
  static std::int64_t RecentStart(std::int64_t minutes) {
    const std::int64_t period = minutes * kMinute;
    return platform::time::Now().UnixMillis() / period * period - 2 * period;
  }

  // A candle of INST1 starting at `ms` with `close` as Data[4].
  static std::shared_ptr<core::Candle> CandleAt(std::string period, std::int64_t ms,
                                                std::string close = "1") {
    auto c = std::make_shared<core::Candle>();
    c->InstID = "INST1";
    c->Period = std::move(period);
    c->From = "upstream";
    c->Timestamp = core::Int64ToTime(ms).first;
    c->Data = std::vector<platform::json::Value>{std::to_string(ms), "1",  "2", "0.5",
                                                 std::move(close),   "10", "15"};
    return c;
  }

  // Writes `candle` under its key and into its sorted set, scored by `ms`.
  void Store(const core::Candle& candle, std::int64_t ms) {
    const std::string key = core::CandleKeyName(candle, ms);
    Redis({"SET", key, platform::json::Encode(candle)});
    Redis({"ZADD", core::store_key::SetOfSample(key), std::to_string(ms), key});
  }

  // Stores one candle of `period` per period, at `first` and on, with the given closes.
  void StoreSeries(const std::string& period, std::int64_t first, std::int64_t minutes,
                   const std::vector<std::string>& closes) {
    for (std::size_t i = 0; i < closes.size(); ++i) {
      const std::int64_t ms = first + static_cast<std::int64_t>(i) * minutes * kMinute;
      Store(*CandleAt(period, ms, closes[i]), ms);
    }
  }

  // What the indicators handed to the sample queues.
  struct Taken {
    std::vector<std::shared_ptr<core::MaX>> maxs;
    std::vector<std::shared_ptr<core::Rsi>> rsis;
    std::vector<std::shared_ptr<core::StockRsi>> stock_rsis;
  };

  // Runs `work` beside receivers on the three sample queues, which also take
  // what the tasks started by `work` hand over; returns its result and what
  // was taken.
  template <typename R>
  std::pair<R, Taken> RunTaking(boost::asio::awaitable<R> work) {
    Taken taken;
    std::optional<R> result;
    RunAllAsync(
        io_, Take(*core_.MaXProcessChan, taken.maxs), Take(*core_.RsiProcessChan, taken.rsis),
        Take(*core_.StockRsiProcessChan, taken.stock_rsis), Finish(core_, std::move(work), result));
    return {std::move(*result), std::move(taken)};
  }

 protected:
  // Collects what `queue` hands over until the queue is cancelled.
  template <typename T>
  static boost::asio::awaitable<void> Take(core::Queue<T>& queue,
                                           std::vector<std::shared_ptr<T>>& out) {
    while (true) {
      auto [ec, item] =
          co_await queue.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;  // cancelled by Finish
      out.push_back(std::move(item));
    }
  }

 private:
  // Lets the hand-over tasks that `work` started run to the receivers, then stops them.
  template <typename R>
  static boost::asio::awaitable<void> Finish(core::Core& core, boost::asio::awaitable<R> work,
                                             std::optional<R>& result) {
    result.emplace(co_await std::move(work));
    co_await SleepFor(std::chrono::milliseconds(20));
    core.MaXProcessChan->cancel();
    core.RsiProcessChan->cancel();
    core.StockRsiProcessChan->cancel();
  }
};

}  // namespace test_support
