#pragma once

#include <boost/asio/awaitable.hpp>

namespace core {
struct Core;
}

namespace modules {

// Takes each candle from MakeMaXsChan and starts its five delayed indicator
// computations: MA7 after 1.5 s, MA30 after 1.6 s, RSI14 (with stochastic
// RSI), RSI12 and RSI24 after 1.7 s. Updates of one candle taken before its
// first computation is due share that one set, made from the newest update.
// Never returns.
boost::asio::awaitable<void> LoopMakeMaX(core::Core& core);

}  // namespace modules
