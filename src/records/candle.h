#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json/fields.h"
#include "platform/json/value.h"
#include "platform/time/time.h"

namespace core {

struct MyConfig;

// One open/high/low/close bar of one instrument over one period. Data is the
// raw upstream array and the authoritative content: [0] start in ms as decimal
// text, [1..4] open, high, low, close, [5] base volume, [6] quote volume; any
// further elements are carried along. The typed fields are derived from it.
// A plain value: the candle store (store/candle_store.h) writes and reads it.
struct Candle {
  std::string Id;  // set when shipped to the log collector
  std::string InstID;
  std::string Period;
  std::optional<std::vector<platform::json::Value>> Data;  // null until set
  std::string From;                                        // origin marker
  platform::time::ZonedTime Timestamp;
  platform::time::ZonedTime LastUpdate;  // when last written to the store
  double Open = 0;
  double High = 0;
  double Low = 0;
  double Close = 0;
  double VolCcy = 0;
  bool Confirm = false;

  static constexpr auto kJsonFields = platform::json::Fields(
      platform::json::Field("_id", &Candle::Id), platform::json::Field("instID", &Candle::InstID),
      platform::json::Field("period", &Candle::Period),
      platform::json::Field("Data", &Candle::Data), platform::json::Field("from", &Candle::From),
      platform::json::Field("timeStamp", &Candle::Timestamp),
      platform::json::Field("lastUpdate", &Candle::LastUpdate),
      platform::json::Field("open", &Candle::Open), platform::json::Field("high", &Candle::High),
      platform::json::Field("low", &Candle::Low), platform::json::Field("close", &Candle::Close),
      platform::json::Field("volCcy", &Candle::VolCcy),
      platform::json::Field("confirm", &Candle::Confirm));
};

// Whether the candle's InstID is one of the texts of the configuration's
// "focusList" (exact bytes; no list rejects every candle).
bool Filter(const Candle& candle, const MyConfig& config);

// A new candle with Timestamp (local zone), Open..Close and VolCcy read from
// the texts of Data[0..4] and [6] and the identity fields copied; Data stays
// empty. A missing, non-text or unparsable element is logged: no candle.
std::pair<std::shared_ptr<Candle>, platform::Error> ToStruct(const Candle& candle);

// Data that can be stored and converted: at least seven elements, [0] text.
// Anything else comes from a broken producer and is refused, not guessed at.
platform::Error CheckCandleData(const Candle& candle);

// Sets Open, High, Low, Close and VolCcy to the numbers of Data[1..4] and [6]
// (AmountOrZero), 0 where that is not finite, so that the typed fields never
// contradict the array; a candle with such an amount is refused when admitted.
void TakePricesFromData(Candle& candle);

// The candle's store key (store_key::Candle) for the start time `ts`.
std::string CandleKeyName(const Candle& candle, std::int64_t ts);

// Logs the field values in order: {Id InstID Period Data From Timestamp ...}.
void AppendLogValue(std::string& out, const Candle& candle);

}  // namespace core
