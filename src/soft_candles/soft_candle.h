#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/json/value.h"

namespace core {
struct Candle;
struct Core;
}  // namespace core

namespace modules {

struct MyCandle;

// For each enabled segment of "softCandleSegmentList" other than "1m", folds
// the one-minute `candle` into the segment's running record and starts a task
// that queues the resulting soft candle on CandlesProcessChan after 10 ms per
// list position. Returns without waiting for those tasks. A late minute of
// the period before a segment's running one updates that period's soft
// candle; an older minute makes no soft candle for that segment, nor does one
// that would break its candle (soft_candle_fold.h).
boost::asio::awaitable<void> MakeSoftCandles(core::Core& core,
                                             std::shared_ptr<const MyCandle> candle);

// The body of MyCandle::GetSetCandleInfo, which names itself `func_name` on
// its warnings.
boost::asio::awaitable<std::vector<platform::json::Value>> FoldIntoRunningRecord(
    core::Core& core, const core::Candle& candle, std::string period, std::int64_t ts,
    const std::string& func_name);

}  // namespace modules
