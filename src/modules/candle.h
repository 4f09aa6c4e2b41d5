#pragma once

#include <memory>

#include "core/candle.h"

namespace core {
struct Core;
}

namespace modules {

// One candle under processing; the four fan-out tasks share it.
struct MyCandle : std::enable_shared_from_this<MyCandle> {
  core::Candle Candle;

  // Drops a candle outside the focus list; otherwise starts the save, series,
  // indicator and soft-candle tasks and returns without waiting for them.
  void Process(core::Core& core);
};

}  // namespace modules
