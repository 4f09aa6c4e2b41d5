/*
 * Builds the identity texts and log lines of RSI and stochastic-RSI samples.
 */
#include "records/rsi.h"

#include "platform/json/value.h"
#include "platform/log/log.h"
#include "records/util.h"

namespace core {

// Count is left out, so samples differing only in Count share this text.
std::string IdInput(const StockRsi& rsi) {
  return rsi.InstID + rsi.Period + ToString(platform::json::Value(rsi.Ts));
}

// The "|" keeps hex Ts and decimal Count apart: without it, Ts 1a with Count 12 and Ts 1a1 with
// Count 2 would both end in 1a12.
std::string IdInput(const Rsi& rsi) {
  return rsi.InstID + rsi.Period + ToString(platform::json::Value(rsi.Ts)) + "|" +
         std::to_string(rsi.Count);
}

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
