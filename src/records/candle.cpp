/*
 * Turns the raw Data array of a candle into typed fields, and derives its focus match, store key
 * and log text. ToStruct builds a new candle: CheckCandleData first settles the array's length and
 * text start, then the texts are parsed one by one, and the first failure ends the conversion
 * without a candle. TakePricesFromData fills the same five amounts in place and reports no error;
 * AdmittedCandle::Admit calls it before it builds the key with CandleKeyName.
 */
#include "records/candle.h"

#include <cmath>

#include "metrics/service_metrics.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/parse_number.h"
#include "records/record_data.h"
#include "records/store_key.h"
#include "records/util.h"
#include "settings/config.h"
#include "utils/func_name.h"

namespace core {

namespace log = platform::log;
namespace ptime = platform::time;
using platform::Error;

namespace rd = record_data;

// Tests the shape alone: amounts that are not text or do not parse pass here and are found by
// ToStruct. Six elements are refused, since position 6, the quote volume, would be missing.
Error CheckCandleData(const Candle& candle) {
  const DataSpan data = Elements(candle.Data);
  if (data.size() < rd::kCandleLength) {
    return Error::Refused("candle Data has " + std::to_string(data.size()) +
                          " elements, want at least " + std::to_string(rd::kCandleLength) + ": " +
                          candle.InstID + " " + candle.Period);
  }
  if (!StartText(data)) {
    return Error::Refused("candle Data[0] is not text: " + candle.InstID + " " + candle.Period);
  }
  return Error();
}

bool Filter(const Candle& candle, const MyConfig& config) {
  // A built index decides alone; the document is read only without one.
  if (config.FocusIndex) return config.FocusIndex->contains(candle.InstID);
  // A configuration built without Init: read the document itself.
  const boost::json::value* list = ConfigMember(config.Config, "focusList");
  if (list == nullptr || !list->is_array()) return false;
  for (const boost::json::value& item : list->get_array()) {
    // Only text entries name instruments; anything else matches nothing.
    const boost::json::string* id = item.if_string();
    if (id != nullptr && std::string_view(*id) == candle.InstID) return true;
  }
  return false;
}

std::pair<std::shared_ptr<Candle>, Error> ToStruct(const Candle& candle) {
  if (Error err = CheckCandleData(candle); !err.ok()) {
    log::Error(utils::GetFuncName(), " ", err);
    return {nullptr, err};
  }
  const DataSpan data = Elements(candle.Data);
  auto out = std::make_shared<Candle>();
  out->Id = candle.Id;
  out->InstID = candle.InstID;
  out->Period = candle.Period;
  out->From = candle.From;
  out->LastUpdate = candle.LastUpdate;

  // The dereference relies on CheckCandleData having refused a Data[0] that is not text.
  auto [ms, ts_err] = platform::ParseInt64(*StartText(data));
  if (!ts_err.ok()) {
    log::Error("Error parsing timestamp:", ts_err);
    return {nullptr, ts_err};
  }
  out->Timestamp = ptime::FromUnixMillis(ms, ptime::Local());

  struct Target {
    std::size_t index;
    double Candle::*field;
  };
  // Base volume, position 5, has no typed field, so its content is not looked at and cannot fail
  // the conversion.
  static constexpr Target kTargets[] = {{rd::kOpen, &Candle::Open},
                                        {rd::kHigh, &Candle::High},
                                        {rd::kLow, &Candle::Low},
                                        {rd::kClose, &Candle::Close},
                                        {rd::kQuoteVolume, &Candle::VolCcy}};
  for (const Target& target : kTargets) {
    // A number where text belongs is refused like unparsable text: upstream
    // sends text, so anything else means the producer is broken.
    auto [value, err] =
        TextAt(data, target.index)
            ? ParseAmount(data, target.index)
            : std::pair<double, Error>(
                  0, Error("Data[" + std::to_string(target.index) + "] is not text"));
    if (!err.ok()) {
      log::Error("Error parsing string to float64:", err);
      return {nullptr, err};
    }
    (*out).*(target.field) = value;
  }
  // Position 6 doubles as the confirmation flag; no other position carries one.
  const std::string* flag = TextAt(data, rd::kQuoteVolume);
  out->Confirm = flag != nullptr && *flag == "1";
  return {out, Error()};
}

void TakePricesFromData(Candle& candle) {
  const DataSpan data = Elements(candle.Data);
  const auto amount = [&](std::size_t pos) {
    const double value = AmountOrZero(data, pos);
    // Text such as "NaN" parses as a number, so AmountOrZero can return it; left in a field it
    // would make CheckEncodable fail.
    return std::isfinite(value) ? value : 0;
  };
  candle.Open = amount(rd::kOpen);
  candle.High = amount(rd::kHigh);
  candle.Low = amount(rd::kLow);
  candle.Close = amount(rd::kClose);
  candle.VolCcy = amount(rd::kQuoteVolume);
}

// The period comes before the instrument, the reverse of CheckKeyParts; both are strings, so a
// swap would compile and name another key.
std::string CandleKeyName(const Candle& candle, std::int64_t ts) {
  return store_key::Candle(candle.Period, candle.InstID, ts);
}

void AppendLogValue(std::string& out, const Candle& candle) {
  // The writer and the direct appends below share one string, so these statements must stay in
  // field order.
  log::RecordWriter w(out);
  w.Field(candle.Id).Field(candle.InstID).Field(candle.Period);
  // Data's elements are dynamic values, which the logger does not know.
  out += ' ';
  AppendDataLogValue(out, candle.Data);
  w.Field(candle.From)
      .Field(candle.Timestamp)
      .Field(candle.LastUpdate)
      .Field(candle.Open)
      .Field(candle.High)
      .Field(candle.Low)
      .Field(candle.Close)
      .Field(candle.VolCcy)
      .Field(candle.Confirm);
}

}  // namespace core
