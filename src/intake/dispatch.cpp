/*
 * Runs one loop per work queue, each passing its records to a callback that wraps them and calls
 * Process. Candles and moving averages get a fresh LastUpdate on the way; the other records keep
 * their fields. Candles, moving averages and tickers also hold a place in a count of records in
 * process where a limit exists, and that place travels with the shared pointer given to the work.
 */
#include "intake/dispatch.h"

#include <boost/asio/use_awaitable.hpp>

#include "indicators/moving_average_task.h"
#include "indicators/rsi_task.h"
#include "intake/candle_fanout.h"
#include "intake/ticker_info.h"
#include "platform/log/log.h"
#include "platform/time/time.h"
#include "records/max.h"
#include "records/rsi.h"
#include "runtime/core.h"

namespace modules {
namespace {

namespace asio = boost::asio;
namespace log = platform::log;

// A new candle wrapper counted in process until its last task lets go of it
// (the indicator tasks hold it too).
std::shared_ptr<MyCandle> Admit(core::Core& core) {
  // The deleter below keeps this raw pointer, so the limit must outlive every wrapper made here.
  platform::WorkLimit* limit = core.CandlesInProcess.get();
  if (!limit) return std::make_shared<MyCandle>();
  limit->Enter();
  // make_shared takes no deleter, hence the plain new. The place is given back after the candle is
  // destroyed, so a counted candle is one still in memory.
  return std::shared_ptr<MyCandle>(new MyCandle, [limit](MyCandle* candle) {
    delete candle;
    limit->Leave();
  });
}

// A place among the records in process that `limit` counts, if there is one.
std::shared_ptr<void> PlaceIn(const std::unique_ptr<platform::WorkLimit>& limit) {
  // Without a limit the null pointer goes along as the place, and the record is processed
  // uncounted.
  return limit ? limit->Place() : nullptr;
}

}  // namespace

asio::awaitable<void> CandlesProcess(core::Core& core) {
  co_await core::TakeEach(*core.CandlesProcessChan, [&core](std::shared_ptr<core::Candle> candle) {
    candle->LastUpdate = platform::time::Now();
    log::Debug("candle in process: ", candle);
    auto my_candle = Admit(core);
    // Comes after the log line, because the move empties the record that line prints.
    my_candle->Candle = std::move(*candle);  // the queue's sender has let go of it
    // When Process drops the candle it starts no task, so the wrapper dies at the end of this
    // callback and its place is free at once.
    my_candle->Process(core);
  });
}

asio::awaitable<void> MaXsProcess(core::Core& core) {
  co_await core::TakeEach(*core.MaXProcessChan, [&core](std::shared_ptr<core::MaX> max) {
    max->LastUpdate = platform::time::Now();
    log::Debug("mx: ", max);
    // The wrapper is a temporary that ends with this statement; the tasks work on a stored copy
    // and hold the place themselves.
    MyMaX{*max}.Process(core, PlaceIn(core.MaXsInProcess));
  });
}

asio::awaitable<void> RsisProcess(core::Core& core) {
  co_await core::TakeEach(*core.RsiProcessChan, [&core](std::shared_ptr<core::Rsi> rsi) {
    log::Debug("rsi recieved:", rsi);
    // Process copies the sample into a shared record before it spawns, so the task never refers to
    // this temporary.
    MyRsi{*rsi}.Process(core);
  });
}

asio::awaitable<void> StockRsisProcess(core::Core& core) {
  co_await core::TakeEach(*core.StockRsiProcessChan,
                          [&core](std::shared_ptr<core::StockRsi> stock_rsi) {
                            log::Debug("stockrsi recieved:", stock_rsi);
                            MyStockRsi{*stock_rsi}.Process(core);
                          });
}

asio::awaitable<void> TickerInfoProcess(core::Core& core) {
  co_await core::TakeEach(*core.TickerInforocessChan,
                          [&core](std::shared_ptr<core::TickerInfo> ticker) {
                            log::Debug("ti: ", ticker);
                            MyTickerInfo{*ticker}.Process(core, PlaceIn(core.TickersInProcess));
                          });
}

}  // namespace modules
