/*
 * Fans one upstream ticker out into background work, so that the caller never waits for the store
 * or for the candle queue. Process checks the instID first, then puts one immutable copy of the
 * ticker on the heap; the store task and the candle task share it and run in no fixed order. The
 * candle task builds its record through ConvertToCandle and passes it to the shard's candle
 * channel.
 */
#include "intake/ticker_info.h"

#include <boost/asio/use_awaitable.hpp>

#include "metrics/service_metrics.h"
#include "platform/log/log.h"
#include "platform/spawn.h"
#include "records/key_part.h"
#include "records/plain_decimal.h"
#include "runtime/core.h"
#include "settings/env.h"
#include "store/candle_store.h"

namespace modules {
namespace {

namespace asio = boost::asio;
namespace log = platform::log;
namespace json = platform::json;

constexpr std::int64_t kMinuteMillis = 60000;

// The unnamed parameter lives in the coroutine frame, so the place is given back only when the
// task ends, time spent waiting on a full channel included.
asio::awaitable<void> QueueTickerCandle(std::shared_ptr<const MyTickerInfo> ticker,
                                        core::Core& core, std::shared_ptr<void> /*place*/) {
  if (!core::SwitchOn("VORKA_TICKERTOCANDLE")) co_return;
  log::Debug("tickerToCandle: ", ticker->TickerInfo);
  auto candle = std::make_shared<core::Candle>(ticker->ConvertToCandle(core, "1m"));
  co_await core.CandlesProcessChan->async_send(boost::system::error_code{}, std::move(candle),
                                               asio::use_awaitable);
}

asio::awaitable<void> StoreTicker(std::shared_ptr<const MyTickerInfo> ticker, core::Core& core,
                                  std::shared_ptr<void> /*place*/) {
  (void)co_await core.Store->Save(ticker->TickerInfo);  // a failed store is dropped
}

}  // namespace

void MyTickerInfo::Process(core::Core& core, std::shared_ptr<void> place) const {
  if (platform::Error err = core::CheckInstID(TickerInfo.InstID); !err.ok()) {
    log::Warn("tickerInfo refused: ", err, " ", TickerInfo);
    core::Metrics().payloads_bad_key.Add();
    return;
  }
  // The tasks may outlive this object, so they must hold the copy and not `this`.
  auto copy = std::make_shared<const MyTickerInfo>(*this);
  platform::Spawn(core.Executor, QueueTickerCandle(copy, core, place));
  platform::Spawn(core.Executor, StoreTicker(copy, core, std::move(place)));
}

core::Candle MyTickerInfo::ConvertToCandle(const core::Core&, const std::string& period) const {
  // Rounds down to the start of the minute: Ts 125000 leaves 5000 and gives 120000. The step does
  // not depend on `period`, which is only a label; QueueTickerCandle passes "1m".
  const std::int64_t minute = TickerInfo.Ts - TickerInfo.Ts % kMinuteMillis;
  core::Candle candle;
  candle.InstID = TickerInfo.InstID;
  candle.Period = period;
  // Position carries the meaning: the minute comes first and the last price fifth, as the close.
  candle.Data = std::vector<json::Value>{json::Value(std::to_string(minute)),
                                         json::Value("-1"),
                                         json::Value("-1"),
                                         json::Value("-1"),
                                         json::Value(PlainDecimal(TickerInfo.Last)),
                                         json::Value("-1"),
                                         json::Value("-1")};
  candle.From = "tickerInfo|" + core::GetEnv("HOSTNAME");
  return candle;
}

}  // namespace modules
