#include "records/admitted_candle.h"

#include <limits>

#include "metrics/service_metrics.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/parse_number.h"
#include "platform/time/time.h"
#include "records/key_part.h"
#include "records/period.h"
#include "records/record_data.h"
#include "records/util.h"

namespace core {
namespace {

namespace log = platform::log;
namespace rd = record_data;
using platform::Error;

// The parts of the candle's keys: instrument, period and start. A candle
// without a start is left to the store, which refuses it with its own line.
Error CheckKey(const Candle& candle) {
  if (Error err = CheckKeyParts(candle.InstID, candle.Period); !err.ok()) return err;
  const std::optional<std::int64_t> start = StartMs(Elements(candle.Data));
  return start ? CheckStart(*start) : Error();
}

}  // namespace

Error RefusePrice(double cur_price, std::string_view json, const std::string& from) {
  Metrics().candles_refused.Add();
  log::Error("price有问题", cur_price, "dt: ", json, "from:", from);
  return Error::Refused("price有问题");
}

std::pair<std::optional<AdmittedCandle>, Error> AdmittedCandle::Admit(const Candle& candle) {
  if (Error err = CheckKey(candle); !err.ok()) {
    log::Warn("candle refused: ", err, " ", candle);
    Metrics().payloads_bad_key.Add();
    return {std::nullopt, Error::Refused(err.message())};
  }
  const DataSpan data = Elements(candle.Data);
  const bool complete = data.size() >= rd::kCandleLength;
  // The parser reads "NaN" and "Infinity" as numbers, which no comparison of
  // prices would catch further on.
  if (complete && !AllAmountsFinite(data)) {
    const double cur_price =
        ParseAmount(data, rd::kQuoteVolume).first / ParseAmount(data, rd::kBaseVolume).first;
    return {std::nullopt, RefusePrice(cur_price, platform::json::Encode(candle), candle.From)};
  }

  AdmittedCandle admitted;
  admitted.record_ = candle;
  Candle& record = admitted.record_;
  if (const std::string* start = StartText(data)) {
    // Unparsable text gives 0 and overflow the nearest limit, unreported.
    admitted.start_ms_ = platform::ParseInt64(*start).first;
    record.LastUpdate = platform::time::Now();
    record.Timestamp = Int64ToTime(admitted.start_ms_).first;  // falls back to local time
  }
  TakePricesFromData(record);
  admitted.key_name_ = CandleKeyName(record, admitted.start_ms_);
  // The key check has converted the period already; a failure here would
  // store the candle without expiration.
  admitted.expiration_ = CandleKeyExpiration(PeriodToMinutes(record.Period).first);
  admitted.average_price_ =
      complete ? *FiniteAmount(data, rd::kQuoteVolume) / *FiniteAmount(data, rd::kBaseVolume)
               : std::numeric_limits<double>::quiet_NaN();
  return {std::move(admitted), Error()};
}

}  // namespace core
