#pragma once

#include <boost/asio/awaitable.hpp>

namespace core {
struct Core;
}

namespace modules {

// The consumer loops of the work queues: each takes the next record, stamps or
// logs it and starts one task that processes it, so a slow item never holds up
// its queue. They never return.
boost::asio::awaitable<void> CandlesProcess(core::Core& core);
boost::asio::awaitable<void> MaXsProcess(core::Core& core);
boost::asio::awaitable<void> RsisProcess(core::Core& core);
boost::asio::awaitable<void> StockRsisProcess(core::Core& core);
boost::asio::awaitable<void> TickerInfoProcess(core::Core& core);

}  // namespace modules
