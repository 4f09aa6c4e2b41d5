#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace core {
struct Candle;
struct Core;
}  // namespace core

namespace modules {

// For each enabled segment of "softCandleSegmentList" other than "1m", folds
// the one-minute `candle` into the segment's running record (store_key::
// RunningRecord; a late minute of the period before goes to that period's,
// store_key::PreviousRunningRecord) and starts a task that queues the
// resulting soft candle on CandlesProcessChan after 10 ms per list position.
// Returns without waiting for those tasks, which hold `candle` until their
// fold is done. An older minute makes no soft candle for that segment, nor
// does one that would break its candle (soft_candle_fold.h). Folds of one
// segment run one at a time, in call order.
boost::asio::awaitable<void> MakeSoftCandles(core::Core& core,
                                             std::shared_ptr<const core::Candle> candle);

}  // namespace modules
