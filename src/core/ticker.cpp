/*
 * Keeps a ticker in the local Redis as one JSON value and renders it for the log in a fixed field
 * order.
 */
#include "core/ticker.h"

#include <chrono>

#include "core/core.h"
#include "core/store_key.h"
#include "platform/log/log.h"

namespace core {

// The key depends on InstID alone, so a later ticker of one instrument replaces the earlier.
boost::asio::awaitable<platform::Error> TickerInfo::SetToKey(Core& core) const {
  co_return co_await core.RedisLocalCli->Set(
      store_key::Ticker(InstID), platform::json::Encode(*this), std::chrono::seconds(0));
}

void AppendLogValue(std::string& out, const TickerInfo& ticker) {
  platform::log::RecordWriter(out)
      .Field(ticker.Id)
      .Field(ticker.InstID)
      .Field(ticker.Last)
      .Field(ticker.LastUpdate)
      .Field(ticker.InstType)
      .Field(ticker.VolCcy24h)
      .Field(ticker.Ts);
}

}  // namespace core
