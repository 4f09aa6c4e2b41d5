#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "records/candle.h"

namespace core {

// A candle taken into processing: checked, converted and stamped once, here,
// and read as it is by the store, the series and the indicators. Only Admit
// makes one, so whoever holds one knows that its instrument and period may go
// into a key, that its start (if it has one) is in range and that its prices
// and volumes are finite numbers.
class AdmittedCandle {
 public:
  // Refuses, with a warning "candle refused: {err} {candle}" counted as a bad
  // key, a candle whose instID or period may not go into a key or whose start
  // is out of range, and, with the line of RefusePrice, one whose Data[1..6]
  // are not all texts of finite numbers. A Data too short to hold them, or
  // without a start, is admitted: the store refuses it (CheckCandleData) while
  // the series and indicators report it their own way. Refusals are kRefused.
  static std::pair<std::optional<AdmittedCandle>, platform::Error> Admit(const Candle& candle);

  // The candle with the stamps of a store, LastUpdate the admission and
  // Timestamp the start in "Asia/Shanghai" (both unchanged without a text
  // start), and Open..Close and VolCcy read from Data, 0 where Data has none.
  const Candle& Record() const { return record_; }
  // Data[0] as the key's "ts:" part; 0 without a text start.
  std::int64_t StartMs() const { return start_ms_; }
  // The candle's store key (store_key::Candle) for that start.
  const std::string& KeyName() const { return key_name_; }
  // How long its store key lives (CandleKeyExpiration of its period).
  std::chrono::minutes Expiration() const { return expiration_; }
  // Quote over base volume, the average price the store requires above 0;
  // NaN when Data is too short to hold the volumes.
  double AveragePrice() const { return average_price_; }

 private:
  AdmittedCandle() = default;

  Candle record_;
  std::int64_t start_ms_ = 0;
  std::string key_name_;
  std::chrono::minutes expiration_{0};
  double average_price_ = 0;
};

// Logs "price有问题{cur_price}dt: {json}from:{from}", counts the candle refused
// and returns the refusal "price有问题".
platform::Error RefusePrice(double cur_price, std::string_view json, const std::string& from);

}  // namespace core
