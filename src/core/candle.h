#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sample.h"
#include "platform/error.h"
#include "platform/json/fields.h"
#include "platform/json/value.h"
#include "platform/time/time.h"

namespace core {

struct Core;

// One open/high/low/close bar of one instrument over one period. Data is the
// raw upstream array and the authoritative content: [0] start in ms as decimal
// text, [1..4] open, high, low, close, [5] base volume, [6] quote volume; any
// further elements are carried along. The typed fields are derived from it.
// (The shared context is passed to operations; the record keeps no reference.)
struct Candle : Sample {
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

  // Stores a copy stamped with LastUpdate = now and Timestamp = Data[0] in
  // "Asia/Shanghai": key "candle{Period}|{InstID}|ts:{ts}" with an expiration of
  // floor(100*sqrt(minutes)) minutes, then its reference key and sorted-set
  // member. Rejects, storing nothing, a Data shorter than seven elements or
  // without a text at [0] and a candle whose average price is not positive
  // ("price有问题"). Store failures are logged, not returned.
  boost::asio::awaitable<std::pair<std::vector<platform::json::Value>, platform::Error>> SetToKey(
      Core& core) const override;
};

// Whether the candle's InstID is one of the texts of the configuration's
// "focusList" (exact bytes; no list rejects every candle).
bool Filter(const Candle& candle, const Core& core);

// A new candle with typed fields from `candle`'s Data: Timestamp from [0] (local
// zone), Open High Low Close from [1..4], VolCcy from [6], Confirm when [6] is
// "1"; Id, InstID, Period, From and LastUpdate copied, Data left empty. A
// missing, non-text or unparsable element is logged and fails with no candle.
std::pair<std::shared_ptr<Candle>, platform::Error> ToStruct(const Candle& candle,
                                                             const Core& core);

// The candle's store key, "candle{Period}|{InstID}|ts:{ts}", with `ts` in
// decimal as SetToKey writes it.
std::string CandleKeyName(const Candle& candle, std::int64_t ts);

// Logs the field values in order: {Id InstID Period Data From Timestamp ...}.
void AppendLogValue(std::string& out, const Candle& candle);

}  // namespace core
