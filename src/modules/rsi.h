#pragma once

#include "core/rsi.h"

namespace core {
struct Core;
}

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

}  // namespace modules
