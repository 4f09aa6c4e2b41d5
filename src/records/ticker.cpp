/*
 * Renders a ticker for the log by passing its fields to one record writer in the order the struct
 * declares them.
 */
#include "records/ticker.h"

#include "platform/log/log.h"

namespace core {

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
