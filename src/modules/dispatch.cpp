/*
 * Endless loops, one per queue of the core, that each take one record at a time and hand it to the
 * Process method of a wrapper. Awaiting the receive suspends a loop while its queue is empty,
 * leaving the thread to other tasks. Process is not awaited, so work it spawns may still be
 * running when the next record is taken.
 */
#include "modules/dispatch.h"

#include <boost/asio/use_awaitable.hpp>

#include "core/core.h"
#include "core/max.h"
#include "core/rsi.h"
#include "modules/candle.h"
#include "modules/max.h"
#include "modules/rsi.h"
#include "modules/ticker_info.h"
#include "platform/log/log.h"
#include "platform/time/time.h"

namespace modules {
namespace {

namespace asio = boost::asio;
namespace log = platform::log;

}  // namespace

asio::awaitable<void> CandlesProcess(core::Core& core) {
  while (true) {
    auto candle = co_await core.CandlesProcessChan->async_receive(asio::use_awaitable);
    // Stamped before the copy below, so the candle being processed carries the time too.
    candle->LastUpdate = platform::time::Now();
    log::Debug("candle in process: ", candle);
    // Must be owned by a shared_ptr: Process calls shared_from_this, and its save task keeps the
    // candle alive after this iteration ends.
    auto my_candle = std::make_shared<MyCandle>();
    my_candle->Candle = *candle;
    my_candle->Process(core);
  }
}

asio::awaitable<void> MaXsProcess(core::Core& core) {
  while (true) {
    auto max = co_await core.MaXProcessChan->async_receive(asio::use_awaitable);
    max->LastUpdate = platform::time::Now();
    log::Debug("mx: ", max);
    MyMaX{*max}.Process(core);
  }
}

asio::awaitable<void> RsisProcess(core::Core& core) {
  while (true) {
    auto rsi = co_await core.RsiProcessChan->async_receive(asio::use_awaitable);
    log::Debug("rsi recieved:", rsi);
    // The temporary wrapper dies with this statement, which works because Process copies the
    // sample for its task.
    MyRsi{*rsi}.Process(core);
  }
}

asio::awaitable<void> StockRsisProcess(core::Core& core) {
  while (true) {
    auto stock_rsi = co_await core.StockRsiProcessChan->async_receive(asio::use_awaitable);
    log::Debug("stockrsi recieved:", stock_rsi);
    MyStockRsi{*stock_rsi}.Process(core);
  }
}

asio::awaitable<void> TickerInfoProcess(core::Core& core) {
  while (true) {
    auto ticker = co_await core.TickerInforocessChan->async_receive(asio::use_awaitable);
    log::Debug("ti: ", ticker);
    MyTickerInfo{*ticker}.Process(core);
  }
}

}  // namespace modules
