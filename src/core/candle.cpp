#include "core/candle.h"

#include "core/core.h"
#include "core/encodable.h"
#include "core/period.h"
#include "core/record_data.h"
#include "core/service_metrics.h"
#include "core/store_key.h"
#include "core/util.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/parse_number.h"
#include "utils/func_name.h"

namespace core {

namespace log = platform::log;
namespace ptime = platform::time;
using platform::Error;
using platform::json::Value;

namespace {

namespace rd = record_data;

// Data that SetToKey and ToStruct can read: at least seven elements, [0] text.
// Anything else comes from a broken producer and is rejected, not guessed at.
Error CheckData(const Candle& candle) {
  const DataSpan data = Elements(candle.Data);
  if (data.size() < rd::kCandleLength) {
    return Error("candle Data has " + std::to_string(data.size()) + " elements, want at least " +
                 std::to_string(rd::kCandleLength) + ": " + candle.InstID + " " + candle.Period);
  }
  if (!StartText(data)) {
    return Error("candle Data[0] is not text: " + candle.InstID + " " + candle.Period);
  }
  return Error();
}

// Whether the prices and volumes, Data[1..6], are all texts of finite numbers:
// the parser reads "NaN" and "Infinity", which no comparison of prices catches.
bool FiniteAmounts(DataSpan data) {
  for (std::size_t i = rd::kOpen; i <= rd::kQuoteVolume; ++i) {
    if (!FiniteAmount(data, i)) return false;
  }
  return true;
}

Error RefusePrice(double cur_price, std::string_view json, const std::string& from) {
  Metrics().candles_refused.Add();
  log::Error("price有问题", cur_price, "dt: ", json, "from:", from);
  return Error("price有问题");
}

}  // namespace

bool Filter(const Candle& candle, const Core& core) {
  if (!core.Cfg) return false;
  if (core.Cfg->FocusIndex) return core.Cfg->FocusIndex->contains(candle.InstID);
  // A configuration built without Init: read the document itself.
  const boost::json::value* list = ConfigMember(core.Cfg->Config, "focusList");
  if (list == nullptr || !list->is_array()) return false;
  for (const boost::json::value& item : list->get_array()) {
    // Only text entries name instruments; anything else matches nothing.
    const boost::json::string* id = item.if_string();
    if (id != nullptr && std::string_view(*id) == candle.InstID) return true;
  }
  return false;
}

std::pair<std::shared_ptr<Candle>, Error> ToStruct(const Candle& candle, const Core& /*core*/) {
  if (Error err = CheckData(candle); !err.ok()) {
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

Error CheckFiniteAmounts(const Candle& candle) {
  const DataSpan data = Elements(candle.Data);
  if (data.size() < rd::kCandleLength || FiniteAmounts(data)) return Error();
  const double cur_price =
      ParseAmount(data, rd::kQuoteVolume).first / ParseAmount(data, rd::kBaseVolume).first;
  return RefusePrice(cur_price, platform::json::Encode(candle), candle.From);
}

std::string CandleKeyName(const Candle& candle, std::int64_t ts) {
  return store_key::Candle(candle.Period, candle.InstID, ts);
}

std::int64_t StampAsStored(Candle& candle) {
  const std::string* start = StartText(Elements(candle.Data));
  if (!start) return 0;
  // Unparsable text gives 0 and overflow the nearest limit, unreported.
  const std::int64_t tsi = platform::ParseInt64(*start).first;
  candle.LastUpdate = ptime::Now();
  candle.Timestamp = Int64ToTime(tsi).first;  // falls back to local time
  return tsi;
}

boost::asio::awaitable<std::pair<std::vector<Value>, Error>> Candle::SetToKey(Core& core) const {
  // A private copy: the fan-out shares this record with other tasks, which
  // must not see the stamps below.
  Candle c = *this;
  std::vector<Value> data = c.Data.value_or(std::vector<Value>{});
  if (Error err = CheckData(c); !err.ok()) co_return std::pair(std::move(data), err);

  const std::int64_t tsi = StampAsStored(c);
  const std::string key_name = CandleKeyName(c, tsi);

  // JSON has no NaN or infinity; the writer would store nulls in their place.
  if (Error err = CheckEncodable(c); !err.ok()) {
    log::Error("candle Save to String err:", err);
    Metrics().candles_refused.Add();
    co_return std::pair(std::move(data), err);
  }
  const std::string json = platform::json::Encode(c);
  log::Info("candle Save to String: ", json);

  auto [minutes, period_err] = PeriodToMinutes(core, c.Period);
  if (!period_err.ok()) {
    log::Error("err of PeriodToMinutes:", period_err);
    minutes = 0;
  }
  // A period of zero or negative length (an unreadable or signed count) is
  // stored without expiration, as a period that does not convert is.
  const std::chrono::minutes extt = CandleKeyExpiration(minutes);

  auto [base, base_err] = ParseAmount(data, rd::kBaseVolume);
  if (!base_err.ok()) {
    log::Error("err of convert ts:", base_err);
    base = 0;
  }
  // Not logged: a quote volume that is no finite number fails the price test.
  const double quote = ParseAmount(data, rd::kQuoteVolume).first;

  const double cur_price = quote / base;
  if (!(cur_price > 0) || !FiniteAmounts(data)) {
    co_return std::pair(std::move(data), RefusePrice(cur_price, json, c.From));
  }
  log::Info("setToKey:", key_name, "ts: price: ", cur_price, "from:", c.From);

  // The sorted-set entry waits for the SET's reply: a member must never point
  // at a key that was not written. A lost candle is logged here, once, with
  // its key; the caller is not told (its store failures are not its errors).
  if (Error err = co_await core.RedisLocalCli->Set(key_name, json, extt); !err.ok()) {
    log::Error("candle lost: ", key_name, " SET: ", err);
    Metrics().candles_lost.Add();
    co_return std::pair(std::move(data), Error());
  }
  Metrics().candles_stored.Add();
  co_await SaveUniKey(core, c.Period, key_name, extt, tsi);
  co_return std::pair(std::move(data), Error());
}

void AppendLogValue(std::string& out, const Candle& candle) {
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
