#pragma once

#include <cstdint>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"
#include "records/rsi.h"

namespace core {
struct Candle;
struct Core;
}  // namespace core

namespace modules {

// One RSI sample under processing.
struct MyRsi {
  core::Rsi Rsi;

  // Starts a task that ships a copy of the sample to the log collector; returns at once.
  void Process(core::Core& core) const;
};

// One stochastic-RSI sample under processing.
struct MyStockRsi {
  core::StockRsi StockRsi;

  // Starts a task that ships a copy of the sample to the log collector; returns at once.
  void Process(core::Core& core) const;
};

// RSI of the closes of the newest 2*count stored candles up to `candle` (its
// newest of count values), handed to RsiProcessChan, and with `make_stock` the
// stochastic RSI over those count values to StockRsiProcessChan, each from a
// task of its own. A stored candle without a finite close fails it, naming the
// candle's key; no sample then. The integer is always 0. The metrics count
// a sample handed on as made, too short a series as a shortfall, and any
// other error as failed.
boost::asio::awaitable<std::pair<platform::Error, std::int64_t>> MakeRsi(core::Core& core,
                                                                         const core::Candle& candle,
                                                                         std::int64_t count,
                                                                         bool make_stock);

// Whether `err` is MakeRsi's report of fewer stored candles than it needs: the
// normal state of a young series, or of one after a gap, rather than a fault.
bool IsRsiShortfall(const platform::Error& err);

}  // namespace modules
