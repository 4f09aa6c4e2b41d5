/*
 * Appends an RSI record to the caller's log text, field by field in the order of the Field calls;
 * the two overloads differ only in their value part, RsiVol in one, KVol and DVol in the other.
 */
#include "core/rsi.h"

#include "platform/log/log.h"

namespace core {

void AppendLogValue(std::string& out, const Rsi& rsi) {
  platform::log::RecordWriter(out)
      .Field(rsi.Id)
      .Field(rsi.InstID)
      .Field(rsi.Period)
      .Field(rsi.Timestamp)
      .Field(rsi.Ts)
      .Field(rsi.Count)
      .Field(rsi.LastUpdate)
      .Field(rsi.RsiVol)
      .Field(rsi.Confirm);
}

void AppendLogValue(std::string& out, const StockRsi& rsi) {
  platform::log::RecordWriter(out)
      .Field(rsi.Id)
      .Field(rsi.InstID)
      .Field(rsi.Period)
      .Field(rsi.Timestamp)
      .Field(rsi.Ts)
      .Field(rsi.Count)
      .Field(rsi.LastUpdate)
      .Field(rsi.KVol)
      .Field(rsi.DVol)
      .Field(rsi.Confirm);
}

}  // namespace core
