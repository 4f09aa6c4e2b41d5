#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"
#include "platform/time/time.h"
#include "records/candle_list.h"

namespace core {
class CandleStore;
struct Core;
}  // namespace core

namespace modules {

// The indicators' candle read: CandleStore::ReadCandles with this layer's
// MGET failure warnings and its own name on decode warnings.
boost::asio::awaitable<std::pair<std::shared_ptr<core::CandleList>, platform::Error>>
GetRangeCandleSortedSet(core::CandleStore& store, std::string set_name, std::int64_t count,
                        platform::time::ZonedTime from);

}  // namespace modules
