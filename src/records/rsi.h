#pragma once

#include <cstdint>
#include <string>

#include "platform/json/fields.h"
#include "platform/time/time.h"

namespace core {

// One RSI sample of the candles of one instrument and period, made after the
// candle that started at Ts. Not stored; shipped to the log collector.
struct Rsi {
  std::string Id;  // set when shipped to the log collector
  std::string InstID;
  std::string Period;
  platform::time::ZonedTime Timestamp;   // the triggering candle's
  std::int64_t Ts = 0;                   // the triggering candle's start, ms since the epoch
  std::int64_t Count = 0;                // periods in the RSI
  platform::time::ZonedTime LastUpdate;  // when the sample was made
  double RsiVol = 0;                     // 0 to 100
  bool Confirm = false;                  // the candle's period is taken as closed

  static constexpr auto kJsonFields = platform::json::Fields(
      platform::json::Field("_id", &Rsi::Id), platform::json::Field("instID", &Rsi::InstID),
      platform::json::Field("period", &Rsi::Period),
      platform::json::Field("timeStamp", &Rsi::Timestamp), platform::json::Field("ts", &Rsi::Ts),
      platform::json::Field("count", &Rsi::Count),
      platform::json::Field("lastUpdate", &Rsi::LastUpdate),
      platform::json::Field("rsiVol", &Rsi::RsiVol),
      platform::json::Field("confirm", &Rsi::Confirm));
};

// One stochastic-RSI sample: where the newest RSI lies between the lowest and
// highest of the last Count, as the K line and its D smoothing (0 to 1).
struct StockRsi {
  std::string Id;  // set when shipped to the log collector
  std::string InstID;
  std::string Period;
  platform::time::ZonedTime Timestamp;
  std::int64_t Ts = 0;
  std::int64_t Count = 0;
  platform::time::ZonedTime LastUpdate;
  double KVol = 0;
  double DVol = 0;
  bool Confirm = false;

  static constexpr auto kJsonFields = platform::json::Fields(
      platform::json::Field("_id", &StockRsi::Id),
      platform::json::Field("instID", &StockRsi::InstID),
      platform::json::Field("period", &StockRsi::Period),
      platform::json::Field("timeStamp", &StockRsi::Timestamp),
      platform::json::Field("ts", &StockRsi::Ts), platform::json::Field("count", &StockRsi::Count),
      platform::json::Field("lastUpdate", &StockRsi::LastUpdate),
      platform::json::Field("kVol", &StockRsi::KVol),
      platform::json::Field("dVol", &StockRsi::DVol),
      platform::json::Field("confirm", &StockRsi::Confirm));
};

// The text whose digest (HashString) is the sample's shipping identity:
// InstID + Period + Ts in lower-case hex, and for an RSI "|" and its Count in
// decimal, so that the RSI 12, 14 and 24 of one candle stay apart. Shipped ids
// depend on these forms.
std::string IdInput(const Rsi& rsi);
std::string IdInput(const StockRsi& rsi);

// Log the field values in order: {Id InstID Period Timestamp Ts ...}.
void AppendLogValue(std::string& out, const Rsi& rsi);
void AppendLogValue(std::string& out, const StockRsi& rsi);

}  // namespace core
