#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"
#include "records/max.h"
#include "series/coaster.h"

namespace core {
struct Candle;
struct Core;
}  // namespace core

namespace modules {

// One moving-average sample under processing.
struct MyMaX {
  core::MaX MaX;

  // Refuses, with a warning, a sample whose instID or period may not go into a
  // key. Stores a copy of the sample; once stored, starts one task that ships it and
  // one that (with "VORKA_MAKESERIES" on) puts it into the series, and returns.
  // Those tasks hold `place` (see Core::MaXsInProcess) until they end.
  void Process(core::Core& core, std::shared_ptr<void> place = nullptr) const;

  // Pushes a copy of the sample into its instrument's plate, reloaded under
  // Core::Mu; a coaster that cannot be made takes the push and is discarded.
  boost::asio::awaitable<std::pair<core::PushSlot, platform::Error>> InsertIntoPlate(
      core::Core& core) const;
};

// Averages the closes of the newest `count` stored candles up to `candle` and
// hands the sample to MaXProcessChan. An empty range makes nothing; too few
// positive closes return an error with the shortfall. Both count as a
// shortfall in the metrics, another error as failed, and a sample as made
// once it is stored.
boost::asio::awaitable<std::pair<platform::Error, std::int64_t>> MakeMaX(core::Core& core,
                                                                         const core::Candle& candle,
                                                                         std::int64_t count);

}  // namespace modules
