#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json/fields.h"
#include "platform/json/value.h"
#include "platform/time/time.h"

namespace core {

// One moving-average sample: the average of Count closes up to the candle
// stored under KeyName. Data is [Ts, AvgVal, count] when computed here and
// [Ts, AvgVal] when received from upstream. A plain value: the candle store
// (store/candle_store.h) writes and reads it.
struct MaX {
  std::string Id;  // set when shipped to the log collector
  std::string InstID;
  std::string Period;
  platform::time::ZonedTime Timestamp;                     // in "Asia/Shanghai"
  platform::time::ZonedTime LastUpdate;                    // zero until dispatched
  std::string KeyName;                                     // its candle's store_key::Candle
  std::optional<std::vector<platform::json::Value>> Data;  // null until set
  std::int64_t Count = 0;                                  // periods averaged
  std::int64_t Ts = 0;                                     // ms since the epoch
  double AvgVal = 0;
  std::string From;  // doubly encoded in JSON: abc travels as "\"abc\""
  // Made here by MakeMaX rather than received: its store is counted as a
  // moving average made. Not part of the record's JSON.
  bool Computed = false;

  static constexpr auto kJsonFields = platform::json::Fields(
      platform::json::Field("_id", &MaX::Id), platform::json::Field("instID", &MaX::InstID),
      platform::json::Field("period", &MaX::Period),
      platform::json::Field("timeStamp", &MaX::Timestamp),
      platform::json::Field("lastUpdate", &MaX::LastUpdate),
      platform::json::Field("keyName", &MaX::KeyName), platform::json::Field("data", &MaX::Data),
      platform::json::Field("count", &MaX::Count), platform::json::Field("ts", &MaX::Ts),
      platform::json::Field("avgVal", &MaX::AvgVal),
      platform::json::Field("from", &MaX::From, platform::json::kDoublyEncoded));
};

// Logs the field values in order: {Id InstID Period Timestamp ...}.
void AppendLogValue(std::string& out, const MaX& max);

}  // namespace core
