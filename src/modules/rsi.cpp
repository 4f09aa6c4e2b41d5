/*
 * Sends RSI and stochastic-RSI samples to the write log, each from a spawned task that works on
 * its own heap copy.
 */
#include "modules/rsi.h"

#include <memory>

#include "core/core.h"
#include "core/write_log.h"
#include "platform/spawn.h"

namespace modules {
namespace {

template <typename R>
boost::asio::awaitable<void> Ship(core::Core& core, std::shared_ptr<R> record) {
  // The by-value shared_ptr keeps the record alive in the coroutine frame until the push
  // completes.
  co_await core::PushToWriteLogChan(core, *record);
}

}  // namespace

void MyRsi::Process(core::Core& core) const {
  platform::Spawn(core.Executor, Ship(core, std::make_shared<core::Rsi>(Rsi)));
}

void MyStockRsi::Process(core::Core& core) const {
  platform::Spawn(core.Executor, Ship(core, std::make_shared<core::StockRsi>(StockRsi)));
}

}  // namespace modules
