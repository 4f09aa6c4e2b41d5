#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/candle.h"
#include "series/coaster.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace core {
struct Core;
}

namespace modules {

// One candle under processing; the four fan-out tasks share it.
struct MyCandle : std::enable_shared_from_this<MyCandle> {
  core::Candle Candle;
  // When Process took it: its store's duration counts from here.
  std::chrono::steady_clock::time_point Taken;

  // Drops a candle outside the focus list and refuses, with a warning, one
  // whose instID or period may not go into a key or whose prices are not
  // finite; otherwise starts the save, series, indicator and soft-candle tasks
  // and returns without waiting for them.
  void Process(core::Core& core);

  // Pushes a copy of the candle into its instrument's plate, reloaded under
  // Core::Mu; fails when the period's coaster cannot be made.
  boost::asio::awaitable<std::pair<core::PushSlot, platform::Error>> InsertIntoPlate(
      core::Core& core) const;
};

}  // namespace modules
