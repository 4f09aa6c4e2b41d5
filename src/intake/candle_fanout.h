#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"
#include "platform/json/value.h"
#include "records/admitted_candle.h"
#include "records/candle.h"
#include "series/coaster.h"

namespace core {
struct Core;
}

namespace modules {

// One candle under processing; the four fan-out tasks share it.
struct MyCandle : std::enable_shared_from_this<MyCandle> {
  core::Candle Candle;  // as taken from the candle queue
  // What the admission made of it: set by Process, read by the tasks it starts.
  std::optional<core::AdmittedCandle> Admitted;
  // When Process took it: its store's duration counts from here.
  std::chrono::steady_clock::time_point Taken;

  // Drops a candle outside the focus list and admits the others
  // (core::AdmittedCandle::Admit, which logs its refusals); an admitted one
  // starts the save, series, indicator and soft-candle tasks, and Process
  // returns without waiting for them.
  void Process(core::Core& core);
};

// Pushes a copy of the admitted candle's record into its instrument's plate,
// reloaded under Core::Mu; fails when the period's coaster cannot be made.
boost::asio::awaitable<std::pair<core::PushSlot, platform::Error>> InsertIntoPlate(
    core::Core& core, const core::AdmittedCandle& candle);

}  // namespace modules
