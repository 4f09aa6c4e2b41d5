#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace core {
struct Core;
}

namespace modules {

struct MyCandle;

// For each enabled segment of "softCandleSegmentList" other than "1m", folds
// the one-minute `candle` into the segment's running record and starts a task
// that queues the resulting soft candle on CandlesProcessChan after 10 ms per
// list position. Returns without waiting for those tasks. A minute older than
// a segment's running record makes no soft candle for that segment.
boost::asio::awaitable<void> MakeSoftCandles(core::Core& core,
                                             std::shared_ptr<const MyCandle> candle);

}  // namespace modules
