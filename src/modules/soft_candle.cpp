#include "modules/soft_candle.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/candle_segment.h"
#include "core/config.h"
#include "core/core.h"
#include "core/env.h"
#include "core/period.h"
#include "modules/candle.h"
#include "modules/ticker_info.h"
#include "modules/util.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/parse_number.h"
#include "platform/sleep.h"
#include "platform/spawn.h"
#include "platform/time/time.h"
#include "utils/func_name.h"

namespace modules {
namespace {

namespace asio = boost::asio;
namespace json = platform::json;
namespace log = platform::log;
namespace ptime = platform::time;
using json::Value;

// Start, open, high, low, close, base and quote volume: what a running record
// and the one-minute candles folded into it must hold.
constexpr std::size_t kRecordLength = 7;

// The volumes folded into one period's running record, kept beside it under
// "{instID}|{period}|candleVolume" so that the record keeps the candle layout
// every reader of soft candles expects. Upstream re-sends the current minute
// with growing volumes, so the latest minute counts with its latest update
// only, and the minutes before it are summed.
struct FoldedVolume {
  std::int64_t PeriodStart = 0;
  std::int64_t Minute = 0;  // start of the latest minute folded
  double EarlierBase = 0;   // sums of the minutes before it
  double EarlierQuote = 0;
  double Base = 0;  // its own volumes, as last received
  double Quote = 0;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("periodStart", &FoldedVolume::PeriodStart),
      json::Field("minute", &FoldedVolume::Minute),
      json::Field("earlierBase", &FoldedVolume::EarlierBase),
      json::Field("earlierQuote", &FoldedVolume::EarlierQuote),
      json::Field("base", &FoldedVolume::Base), json::Field("quote", &FoldedVolume::Quote));

  // Adds one update of the minute starting at `minute`. A late update of a
  // minute already passed is not counted again.
  void Fold(std::int64_t minute, double base, double quote) {
    if (minute < Minute) return;
    if (minute > Minute) {
      EarlierBase += Base;
      EarlierQuote += Quote;
      Minute = minute;
    }
    Base = base;
    Quote = quote;
  }
};

// The number an element holds: a float, an integer, or text that reads as one
// (an overflow reads as infinity); nothing for anything else, NaN included.
std::optional<double> NumberOf(const Value& value) {
  double number;
  if (const std::string* text = value.if_string()) {
    auto [parsed, err] = platform::ParseFloat64(*text);
    if (!err.ok() && !std::isinf(parsed)) return std::nullopt;
    number = parsed;
  } else if (value.is_float64() || value.is_int64() || value.is_int()) {
    number = ToFloat64(value);
  } else {
    return std::nullopt;
  }
  if (std::isnan(number)) return std::nullopt;
  return number;
}

// a <= b when both are numbers; false otherwise, so a stored value stays.
bool NotAbove(const Value& a, const Value& b) {
  const std::optional<double> x = NumberOf(a);
  const std::optional<double> y = NumberOf(b);
  return x && y && *x <= *y;
}

// The stored running record, or nothing when there is none to continue: no
// value, text that is not a JSON array (logged at the most severe level), or an
// array too short or without a text start, which cannot be folded into.
asio::awaitable<std::optional<std::vector<Value>>> ReadRunningRecord(core::Core& core,
                                                                     std::string key,
                                                                     std::string func_name) {
  auto [text, err] = co_await core.RedisLocalCli->Get(key);
  if (!err.ok() || text.empty()) co_return std::nullopt;
  std::vector<Value> record;
  if (platform::Error decode_err = json::Decode(text, record); !decode_err.ok()) {
    log::Panic(func_name, " str2:", text, " err:", decode_err);
    co_return std::nullopt;
  }
  if (record.size() < kRecordLength || !record[0].is_string()) {
    log::Warn(func_name, " running record replaced, unusable: ", text);
    co_return std::nullopt;
  }
  co_return record;
}

// The volumes folded so far into the period starting at `period_start`;
// nothing when the stored ones belong to another period or cannot be read.
asio::awaitable<std::optional<FoldedVolume>> ReadFoldedVolume(core::Core& core, std::string key,
                                                              std::int64_t period_start) {
  auto [text, err] = co_await core.RedisLocalCli->Get(key);
  if (!err.ok() || text.empty()) co_return std::nullopt;
  FoldedVolume volume;
  if (!json::Decode(text, volume).ok() || volume.PeriodStart != period_start) {
    co_return std::nullopt;
  }
  co_return volume;
}

// The soft candle of one segment period: the minute's identity, the running
// record as its Data and its prices read from it.
std::shared_ptr<core::Candle> SoftCandle(const core::Candle& minute, const std::string& period,
                                         std::vector<Value> data) {
  auto soft = std::make_shared<core::Candle>();
  soft->InstID = minute.InstID;
  soft->Period = period;
  soft->From = "soft|" + core::GetEnv("HOSTNAME");
  soft->Timestamp = ptime::FromUnixMillis(core::ToInt64(data[0]), ptime::Local());
  soft->Open = ToFloat64(data[1]);
  soft->High = ToFloat64(data[2]);
  soft->Low = ToFloat64(data[3]);
  soft->Close = ToFloat64(data[4]);
  soft->VolCcy = ToFloat64(data[6]);
  soft->Data = std::move(data);
  return soft;
}

asio::awaitable<void> HandOver(core::Core& core, std::shared_ptr<core::Candle> candle,
                               std::chrono::milliseconds delay) {
  co_await platform::SleepFor(delay);
  co_await core.CandlesProcessChan->async_send(boost::system::error_code{}, std::move(candle),
                                               asio::use_awaitable);
}

// Whole seconds of `ms` since the epoch, rounded down.
std::int64_t FloorSeconds(std::int64_t ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); }

}  // namespace

asio::awaitable<void> MakeSoftCandles(core::Core& core, std::shared_ptr<const MyCandle> candle) {
  const boost::json::value* list =
      core.Cfg ? core::ConfigMember(core.Cfg->Config, "softCandleSegmentList") : nullptr;
  if (list == nullptr || !list->is_array()) co_return;

  // A JSON copy, so that Data holds what decoding gives (numbers as floats)
  // whoever built the candle.
  MyCandle minute;
  (void)json::Decode(json::Encode(candle->Candle), minute.Candle);
  if (!minute.Candle.Data || minute.Candle.Data->size() < kRecordLength) {
    log::Warn("MakeSoftCandles skipped a candle without start, prices and volumes: ",
              candle->Candle);
    co_return;
  }
  const std::int64_t tmi = core::ToInt64((*minute.Candle.Data)[0]);
  // A start given in microseconds lies beyond ten times the present in
  // seconds. Judged on the integer: a time would clamp it into range.
  const std::int64_t now_seconds = FloorSeconds(ptime::Now().UnixMillis());
  if (FloorSeconds(tmi) > 10 * now_seconds) co_return;
  const ptime::ZonedTime tm = ptime::FromUnixMillis(tmi, ptime::Local());

  const boost::json::array& segments = list->get_array();
  for (std::size_t k = 0; k < segments.size(); ++k) {
    core::CandleSegment cs;
    (void)json::DecodeValue(segments[k], cs);  // a mistyped field stays empty
    if (!cs.Enabled || cs.Seg == "1m") continue;
    auto [otm, err] = core::PeriodToLastTime(core, cs.Seg, tm);
    log::Warn("MakeSoftCandles cs.Seg: ", cs.Seg, ", otm:", otm);
    if (!err.ok()) log::Warn("MakeSoftCandles err: ", err);
    std::vector<Value> data = co_await minute.GetSetCandleInfo(core, cs.Seg, otm.UnixMillis());
    platform::Spawn(core.Executor,
                    HandOver(core, SoftCandle(minute.Candle, cs.Seg, std::move(data)),
                             std::chrono::milliseconds(10 * static_cast<std::int64_t>(k))));
  }
}

asio::awaitable<std::vector<Value>> MyCandle::GetSetCandleInfo(core::Core& core, std::string period,
                                                               std::int64_t ts) const {
  core::Candle cd = Candle;
  // Too short to fold: handed back as it is, nothing stored.
  if (!cd.Data || cd.Data->size() < kRecordLength) co_return cd.Data.value_or(std::vector<Value>{});
  std::vector<Value>& data = *cd.Data;
  const std::string tsi = std::to_string(ts);
  const std::string key = cd.InstID + "|" + period + "|candleData";
  const std::string volume_key = cd.InstID + "|" + period + "|candleVolume";

  const std::optional<std::vector<Value>> stored =
      co_await ReadRunningRecord(core, key, utils::GetFuncName());
  const bool same_period = stored && *(*stored)[0].if_string() == tsi;
  const Value close = data[4];
  if (same_period) {
    const std::vector<Value>& old = *stored;
    data[1] = old[1];
    data[2] = NotAbove(old[2], close) ? close : old[2];
    data[3] = NotAbove(close, old[3]) ? close : old[3];
  } else {
    // A new period opens at the minute's close.
    data[1] = data[2] = data[3] = close;
  }

  std::optional<FoldedVolume> volume;
  if (same_period) volume = co_await ReadFoldedVolume(core, volume_key, ts);
  if (!volume) volume = FoldedVolume{.PeriodStart = ts, .Minute = core::ToInt64(data[0])};
  volume->Fold(core::ToInt64(data[0]), ToFloat64(data[5]), ToFloat64(data[6]));
  // Text, as the candle store reads volumes from text only. A minute made from
  // tickers says "-1": volumes unknown, which a sum would turn into nonsense,
  // so such a minute's own marker is kept.
  if (volume->Base >= 0 && volume->Quote >= 0) {
    data[5] = Value(PlainDecimal(volume->EarlierBase + volume->Base));
    data[6] = Value(PlainDecimal(volume->EarlierQuote + volume->Quote));
  }
  data[0] = Value(tsi);

  // Both writes in one round trip. Store errors are dropped: the next minute
  // rewrites the record anyway.
  const std::string record_json = json::Encode(data);
  const std::string volume_json = json::Encode(*volume);
  auto record_set = core.RedisLocalCli->Submit({"SET", key, record_json});
  auto volume_set = core.RedisLocalCli->Submit({"SET", volume_key, volume_json});
  co_await record_set.Wait();
  co_await volume_set.Wait();
  co_return data;
}

}  // namespace modules
