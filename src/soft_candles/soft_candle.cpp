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

#include "metrics/service_metrics.h"
#include "platform/json/json.h"
#include "platform/keyed_mutex.h"
#include "platform/log/log.h"
#include "platform/spawn.h"
#include "platform/time/time.h"
#include "records/candle_segment.h"
#include "records/period.h"
#include "records/record_data.h"
#include "records/store_key.h"
#include "runtime/core.h"
#include "settings/config.h"
#include "settings/env.h"
#include "soft_candles/running_records_fold.h"
#include "soft_candles/soft_candle_fold.h"
#include "store/candle_store.h"
#include "store/running_records.h"

namespace modules {
namespace {

namespace asio = boost::asio;
namespace json = platform::json;
namespace log = platform::log;
namespace ptime = platform::time;
using json::Value;

namespace rd = core::record_data;

// Start, open, high, low, close, base and quote volume: what a one-minute
// candle must hold to be folded.
constexpr std::size_t kRecordLength = rd::kCandleLength;

// The name the fold's warnings have always carried.
const std::string kFoldName = "modules::MyCandle::GetSetCandleInfo";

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

// Folds the one-minute `candle` into the running record of the segment
// `period` starting at `ts` (ms) and returns the record's new Data: empty for
// a minute too old for it or whose fold is refused, the candle's own Data when
// it is too short to fold. Folds of one segment run one at a time, in call
// order: the lock is taken before the first suspension.
asio::awaitable<std::vector<Value>> FoldIntoRunningRecord(core::Core& core,
                                                          const core::Candle& candle,
                                                          std::string period, std::int64_t ts) {
  // Too short to fold: handed back as it is, nothing stored.
  if (core::Elements(candle.Data).size() < kRecordLength) {
    co_return candle.Data.value_or(std::vector<Value>{});
  }
  const std::string record_key = core::store_key::RunningRecord(candle.InstID, period);
  const std::int64_t minutes = std::max<std::int64_t>(core::PeriodToMinutes(period).first, 1);
  const SoftPeriod segment_period{ts, ts + (minutes - 1) * 60'000};
  const SoftCandlePrices prices = SoftCandlePricesSetting();

  // Held until the writes are queued: the next fold of this segment reads after
  // them on the same connection, so updates of a period's last minute and of
  // the next period's first take turns whichever record they go to.
  platform::KeyedMutex::Guard guard = co_await RunningRecordLocks().Lock(record_key);
  const core::RunningRecords stored =
      co_await core.Store->ReadRunningRecords(candle.InstID, period);
  RunningFold folded = FoldIntoRunningRecords(prices, segment_period, minutes, *candle.Data, stored,
                                              record_key, kFoldName);
  core.Store->WriteRunningRecords(candle.InstID, period, folded.Write);
  co_return std::move(folded.Data);
}

// Folds the minute into one segment's running record and, unless the minute
// came too late for it, queues the soft candle `delay` later. The candle in
// process that the minute came from stays counted until the fold is done.
asio::awaitable<void> FoldSegment(core::Core& core, std::shared_ptr<const core::Candle> in_process,
                                  std::shared_ptr<const core::Candle> minute, std::string seg,
                                  std::int64_t period_start, std::chrono::milliseconds delay) {
  std::vector<Value> data = co_await FoldIntoRunningRecord(core, *minute, seg, period_start);
  in_process.reset();
  if (data.empty()) co_return;  // a late minute of a period already passed
  core::Metrics().soft_candles_made.Add();
  auto soft = SoftCandle(*minute, seg, std::move(data));
  co_await core.Timers->SleepFor(delay);
  co_await core.CandlesProcessChan->async_send(boost::system::error_code{}, std::move(soft),
                                               asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> MakeSoftCandles(core::Core& core,
                                      std::shared_ptr<const core::Candle> candle) {
  const boost::json::value* list =
      core.Cfg ? core::ConfigMember(core.Cfg->Config, "softCandleSegmentList") : nullptr;
  if (list == nullptr || !list->is_array()) co_return;

  // Data as decoding gives it (numbers as floats) whoever built the candle.
  auto minute = std::make_shared<core::Candle>(*candle);
  if (minute->Data) {
    for (Value& element : *minute->Data) element = AsDecoded(element);
  }
  const core::DataSpan minute_data = core::Elements(minute->Data);
  if (minute_data.size() < kRecordLength) {
    log::Warn("MakeSoftCandles skipped a candle without start, prices and volumes: ", *candle);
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

}  // namespace modules
