#pragma once

#include <memory>
#include <string>

#include "records/candle.h"
#include "records/ticker.h"

namespace core {
struct Core;
}

namespace modules {

struct MyTickerInfo {
  core::TickerInfo TickerInfo;

  // Refuses, with a warning, a ticker whose instID may not go into a key.
  // Otherwise starts two independent tasks and returns: one stores the ticker,
  // the other (when "VORKA_TICKERTOCANDLE" is on) queues its one-minute candle.
  // Both hold `place` (see Core::TickersInProcess) until they end.
  void Process(core::Core& core, std::shared_ptr<void> place = nullptr) const;

  // The candle of the ticker's minute: close = last price, every other price and
  // volume "-1", origin "tickerInfo|{HOSTNAME}".
  core::Candle ConvertToCandle(const core::Core& core, const std::string& period) const;
};

}  // namespace modules
