#include "soft_candles/soft_candle.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "intake/candle_fanout.h"
#include "metrics/service_metrics.h"
#include "platform/json/json.h"
#include "platform/keyed_mutex.h"
#include "platform/log/log.h"
#include "platform/spawn.h"
#include "platform/time/time.h"
#include "records/candle_segment.h"
#include "records/period.h"
#include "records/record_data.h"
#include "runtime/core.h"
#include "settings/config.h"
#include "settings/env.h"
#include "soft_candles/soft_candle_fold.h"
#include "store/store_key.h"

namespace modules {
namespace {

namespace asio = boost::asio;
namespace json = platform::json;
namespace log = platform::log;
namespace ptime = platform::time;
using json::Value;

namespace rd = core::record_data;

// Start, open, high, low, close, base and quote volume: what a running record
// and the one-minute candles folded into it must hold.
constexpr std::size_t kRecordLength = rd::kCandleLength;

// The stored running record, or nothing when there is none to continue: no
// value, text that is not a JSON array (logged at the most severe level), or an
// array too short or without a text start, which cannot be folded into.
std::optional<std::vector<Value>> ParseRunningRecord(const std::string& text,
                                                     const std::string& func_name) {
  if (text.empty()) return std::nullopt;
  std::vector<Value> record;
  if (platform::Error decode_err = json::Decode(text, record); !decode_err.ok()) {
    log::Panic(func_name, " str2:", text, " err:", decode_err);
    return std::nullopt;
  }
  if (record.size() < kRecordLength || !core::StartText(record)) {
    log::Warn(func_name, " running record replaced, unusable: ", text);
    return std::nullopt;
  }
  return record;
}

// What was folded so far into the period starting at `period_start`; for
// stored ones of another period, or that cannot be read, the record alone
// goes on: its earlier volumes are lost and its open stays.
FoldedMinutes ParseFoldedMinutes(const std::string& text, std::int64_t period_start) {
  FoldedMinutes minutes;
  if (text.empty() || !json::Decode(text, minutes).ok() || minutes.PeriodStart != period_start) {
    minutes = FoldedMinutes();
    minutes.PeriodStart = period_start;
  }
  return minutes;
}

// The keys of one instrument and segment's running records: the current
// period's and the one before it, each with its volumes.
struct RunningKeys {
  std::string Record;
  std::string Volume;
  std::string PreviousRecord;
  std::string PreviousVolume;

  RunningKeys(const std::string& inst_id, const std::string& period)
      : Record(core::store_key::RunningRecord(inst_id, period)),
        Volume(core::store_key::RunningVolume(inst_id, period)),
        PreviousRecord(core::store_key::PreviousRunningRecord(inst_id, period)),
        PreviousVolume(core::store_key::PreviousRunningVolume(inst_id, period)) {}
};

// One period's running record and its volumes, as stored texts.
struct StoredRun {
  std::string Record;
  std::string Volume;
};

// The current period's record and the one before it, in one round trip; a
// store error reads as nothing stored.
asio::awaitable<std::pair<StoredRun, StoredRun>> ReadRunning(core::Core& core,
                                                             const RunningKeys& keys) {
  std::vector<std::string> names;  // not braced: GCC 12 rejects that inside co_await
  for (const std::string* name :
       {&keys.Record, &keys.Volume, &keys.PreviousRecord, &keys.PreviousVolume}) {
    names.push_back(*name);
  }
  auto [values, err] = co_await core.RedisLocalCli->MGet(std::move(names));
  if (!err.ok() || values.size() != 4) co_return std::pair<StoredRun, StoredRun>{};
  co_return std::pair{StoredRun{values[0].value_or(""), values[1].value_or("")},
                      StoredRun{values[2].value_or(""), values[3].value_or("")}};
}

// The previous period's record when it is that of the period starting at
// `tsi`; nothing otherwise, expired or unreadable included.
std::optional<std::vector<Value>> ParsePreviousRecord(const std::string& text,
                                                      const std::string& tsi) {
  std::vector<Value> record;
  if (text.empty() || !json::Decode(text, record).ok() || record.size() < kRecordLength) {
    return std::nullopt;
  }
  const std::string* start = core::StartText(record);
  if (start == nullptr || *start != tsi) return std::nullopt;
  return record;
}

// The folds of running records in progress, one lock per instrument and
// segment (its running record's key, which guards the previous period's record
// too): a fold suspends between its read and its write, and two folds of one
// segment must not interleave there. Per thread, as an event loop owns its
// instruments.
platform::KeyedMutex& RunningRecordLocks() {
  thread_local platform::KeyedMutex locks;
  return locks;
}

// The soft candle of one segment period: the minute's identity, the running
// record as its Data and its prices read from it, as the store reads them.
std::shared_ptr<core::Candle> SoftCandle(const core::Candle& minute, const std::string& period,
                                         std::vector<Value> data) {
  auto soft = std::make_shared<core::Candle>();
  soft->InstID = minute.InstID;
  soft->Period = period;
  soft->From = "soft|" + core::GetEnv("HOSTNAME");
  soft->Timestamp = ptime::FromUnixMillis(core::StartMs(data).value_or(0), ptime::Local());
  soft->Data = std::move(data);
  core::TakePricesFromData(*soft);
  return soft;
}

// Whole seconds of `ms` since the epoch, rounded down.
std::int64_t FloorSeconds(std::int64_t ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); }

// `value` as decoding its JSON text gives it: every number a float, and a
// float JSON cannot hold (NaN, infinity) null, as the writer puts it.
Value AsDecoded(const Value& value) {
  if (const double* d = value.if_float64()) return std::isfinite(*d) ? value : Value();
  if (const std::int64_t* i = value.if_int64()) return Value(static_cast<double>(*i));
  if (const int* i = value.if_int()) return Value(static_cast<double>(*i));
  if (const json::Array* array = value.if_array()) {
    json::Array out;
    out.reserve(array->size());
    for (const Value& element : *array) out.push_back(AsDecoded(element));
    return Value(std::move(out));
  }
  if (const json::Object* object = value.if_object()) {
    json::Object out;
    out.reserve(object->size());
    for (const auto& [key, member] : *object) out.emplace_back(key, AsDecoded(member));
    return Value(std::move(out));
  }
  return value;
}

// Folds the minute into one segment's running record and, unless the minute
// came too late for it, queues the soft candle `delay` later. The candle in
// process that the minute came from stays counted until the fold is done.
asio::awaitable<void> FoldSegment(core::Core& core, std::shared_ptr<const MyCandle> in_process,
                                  std::shared_ptr<const MyCandle> minute, std::string seg,
                                  std::int64_t period_start, std::chrono::milliseconds delay) {
  std::vector<Value> data = co_await minute->GetSetCandleInfo(core, seg, period_start);
  in_process.reset();
  if (data.empty()) co_return;  // a late minute of a period already passed
  core::Metrics().soft_candles_made.Add();
  auto soft = SoftCandle(minute->Candle, seg, std::move(data));
  co_await core.Timers->SleepFor(delay);
  co_await core.CandlesProcessChan->async_send(boost::system::error_code{}, std::move(soft),
                                               asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> MakeSoftCandles(core::Core& core, std::shared_ptr<const MyCandle> candle) {
  const boost::json::value* list =
      core.Cfg ? core::ConfigMember(core.Cfg->Config, "softCandleSegmentList") : nullptr;
  if (list == nullptr || !list->is_array()) co_return;

  // Data as decoding gives it (numbers as floats) whoever built the candle.
  auto minute = std::make_shared<MyCandle>();
  minute->Candle = candle->Candle;
  if (minute->Candle.Data) {
    for (Value& element : *minute->Candle.Data) element = AsDecoded(element);
  }
  const core::DataSpan minute_data = core::Elements(minute->Candle.Data);
  if (minute_data.size() < kRecordLength) {
    log::Warn("MakeSoftCandles skipped a candle without start, prices and volumes: ",
              candle->Candle);
    co_return;
  }
  const std::int64_t tmi = *core::StartMs(minute_data);
  // A start given in microseconds lies beyond ten times the present in
  // seconds. Judged on the integer: a time would clamp it into range.
  const std::int64_t now_seconds = FloorSeconds(ptime::Now().UnixMillis());
  if (FloorSeconds(tmi) > 10 * now_seconds) co_return;
  const ptime::ZonedTime tm = ptime::FromUnixMillis(tmi, ptime::Local());

  // The segments' records are separate keys, so their folds run side by side
  // and their reads go out together; one record's folds keep their order under
  // its lock, which a fold asks for before it first suspends.
  const boost::json::array& segments = list->get_array();
  for (std::size_t k = 0; k < segments.size(); ++k) {
    core::CandleSegment cs;
    (void)json::DecodeValue(segments[k], cs);  // a mistyped field stays empty
    if (!cs.Enabled || cs.Seg == "1m") continue;
    auto [otm, err] = core::PeriodToLastTime(*core.Cfg, cs.Seg, tm);
    log::Debug("MakeSoftCandles cs.Seg: ", cs.Seg, ", otm:", otm);
    if (!err.ok()) log::Warn("MakeSoftCandles err: ", err);
    platform::Spawn(core.Executor,
                    FoldSegment(core, candle, minute, cs.Seg, otm.UnixMillis(),
                                std::chrono::milliseconds(10 * static_cast<std::int64_t>(k))));
  }
}

asio::awaitable<std::vector<Value>> FoldIntoRunningRecord(core::Core& core,
                                                          const core::Candle& candle,
                                                          std::string period, std::int64_t ts,
                                                          const std::string& func_name) {
  // Too short to fold: handed back as it is, nothing stored.
  if (core::Elements(candle.Data).size() < kRecordLength) {
    co_return candle.Data.value_or(std::vector<Value>{});
  }
  const std::vector<Value>& data = *candle.Data;
  const std::string tsi = std::to_string(ts);
  const RunningKeys keys(candle.InstID, period);
  const std::int64_t minute = *core::StartMs(data);
  const SoftCandlePrices prices = SoftCandlePricesSetting();
  const std::int64_t minutes = std::max<std::int64_t>(core::PeriodToMinutes(period).first, 1);
  const SoftPeriod segment_period{ts, ts + (minutes - 1) * 60'000};

  // Held until the writes are queued: the next fold of this segment reads after
  // them on the same connection, so updates of a period's last minute and of
  // the next period's first take turns whichever record they go to.
  platform::KeyedMutex::Guard guard = co_await RunningRecordLocks().Lock(keys.Record);
  auto [current, previous] = co_await ReadRunning(core, keys);
  std::optional<std::vector<Value>> stored = ParseRunningRecord(current.Record, func_name);
  // A finished period's record is kept for its late minutes for one period of
  // the segment, as long as the period after it runs. Store errors are dropped
  // and the replies not awaited: the next minute rewrites the records anyway.
  const auto keep_previous = [&](const std::string& record, const std::string& volume) {
    const std::string expiry = std::to_string(minutes * 60);
    core.RedisLocalCli->Submit({"SET", keys.PreviousRecord, record, "EX", expiry});
    core.RedisLocalCli->Submit({"SET", keys.PreviousVolume, volume, "EX", expiry});
  };
  // The minute folded into `fold` (none: it opens the period), or nothing
  // when the result is no candle.
  const auto fold_into = [&](const PeriodFold* fold) -> std::optional<PeriodFold> {
    auto [folded, err] = FoldMinute(prices, segment_period, fold, data);
    if (!err.ok()) {
      log::Warn(func_name, " minute ", minute, " left out of ", keys.Record, ": ", err);
      return std::nullopt;
    }
    return std::move(folded);
  };

  // A stored record has a text start (ParseRunningRecord).
  if (stored && *core::StartMs(*stored) > ts) {
    // Upstream goes on re-sending the last minute of a period while the next
    // one forms: the finished period's own record takes those updates.
    std::optional<std::vector<Value>> finished = ParsePreviousRecord(previous.Record, tsi);
    if (!finished) {
      log::Warn(func_name, " minute ", minute, " is older than the period ",
                *core::StartText(*stored), " of ", keys.Record, ": left as it is");
      co_return std::vector<Value>{};
    }
    const PeriodFold before{std::move(*finished), ParseFoldedMinutes(previous.Volume, ts)};
    std::optional<PeriodFold> folded = fold_into(&before);
    if (!folded) co_return std::vector<Value>{};
    keep_previous(json::Encode(folded->Data), json::Encode(folded->Minutes));
    co_return std::move(folded->Data);
  }

  const bool same_period = stored && *core::StartText(*stored) == tsi;
  std::optional<PeriodFold> folded;
  if (same_period) {
    const PeriodFold before{std::move(*stored), ParseFoldedMinutes(current.Volume, ts)};
    folded = fold_into(&before);
  } else {
    folded = fold_into(nullptr);
  }
  if (!folded) co_return std::vector<Value>{};
  // The period the record held is over: set aside for its late minutes.
  if (stored && !same_period) keep_previous(current.Record, current.Volume);
  // Both in one command.
  core.RedisLocalCli->Submit({"MSET", keys.Record, json::Encode(folded->Data), keys.Volume,
                              json::Encode(folded->Minutes)});
  co_return std::move(folded->Data);
}

}  // namespace modules
