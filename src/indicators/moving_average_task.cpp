/*
 * Computes a moving average from stored closes and carries it to the store, the collector and the
 * plate series. MakeMaX reads the candles back, averages them and queues the sample on
 * MaXProcessChan. MyMaX::Process checks a sample's key parts and start, then spawns the task that
 * saves it. Shipping and the series insert start only after that save succeeded, so neither
 * handles a sample the store does not have.
 */
#include "indicators/moving_average_task.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "indicators/close_average.h"
#include "indicators/indicator_candle_read.h"
#include "metrics/service_metrics.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/spawn.h"
#include "records/candle.h"
#include "records/key_part.h"
#include "records/record_data.h"
#include "records/store_key.h"
#include "records/util.h"
#include "runtime/core.h"
#include "series/plate.h"
#include "settings/env.h"
#include "shipping/write_log.h"
#include "store/candle_store.h"

namespace modules {
namespace {

namespace asio = boost::asio;
namespace log = platform::log;
namespace ptime = platform::time;
using platform::Error;
using platform::json::Value;

// The unnamed place is never read; the coroutine frame holds it until the hand-over to the
// shipping channel is done.
asio::awaitable<void> ShipMaX(core::Core& core, std::shared_ptr<const MyMaX> self,
                              std::shared_ptr<void> /*place*/) {
  core::MaX max = self->MaX;  // the shipment stamps its identity on its own copy
  co_await core::PushToWriteLogChan(core.shipping(), max);
}

asio::awaitable<void> InsertMaXIntoSeries(core::Core& core, std::shared_ptr<const MyMaX> self,
                                          std::shared_ptr<void> /*place*/) {
  if (!core::SwitchOn("VORKA_MAKESERIES")) co_return;
  auto [slot, err] = co_await self->InsertIntoPlate(core);
  // Averages of other periods are inserted too, but only the 30-period one is announced: an MA7
  // sample ends here.
  if (!err.ok() || self->MaX.Count != 30) co_return;
  // Nothing in this service consumes the notices, so an offer that no receiver
  // takes at once is dropped instead of holding this task for ever.
  if (!core.CoasterChan) co_return;
  auto info = std::make_shared<core::CoasterInfo>(
      core::CoasterInfo{self->MaX.InstID, self->MaX.Period, slot.has_value()});
  core.CoasterChan->try_send(boost::system::error_code(), std::move(info));
}

// A computed sample's outcome: made once stored, else failed.
void CountComputed(const core::MaX& max, bool stored) {
  // Samples without the Computed mark that MakeMaX sets pass through uncounted.
  if (!max.Computed) return;
  (stored ? core::Metrics().moving_averages_made : core::Metrics().moving_averages_failed).Add();
}

asio::awaitable<void> ProcessMaX(core::Core& core, std::shared_ptr<const MyMaX> self,
                                 std::shared_ptr<void> place) {
  auto [data, err] = co_await core.Store->Save(self->MaX);
  CountComputed(self->MaX, err.ok());
  if (!err.ok()) {
    log::Error("max SetToKey err: ", err);
    co_return;
  }
  // Both follow-ups run side by side, each with its own copy of place, so it stays held until the
  // slower one ends.
  platform::Spawn(core.Executor, ShipMaX(core, self, place));
  platform::Spawn(core.Executor, InsertMaXIntoSeries(core, self, place));
}

}  // namespace

// The second value is the number of positive closes still missing, and 0 on every other outcome.
// DelayedMakeMaX logs an error at debug when it is above 0 and as a warning otherwise.
boost::asio::awaitable<std::pair<Error, std::int64_t>> MakeMaX(core::Core& core,
                                                               const core::Candle& candle,
                                                               std::int64_t count) {
  core::ServiceMetrics& metrics = core::Metrics();
  const std::optional<std::int64_t> start = core::StartMs(core::Elements(candle.Data));
  if (!start) {
    metrics.moving_averages_failed.Add();
    co_return std::pair(Error("data is block: " + platform::json::Encode(candle.Data)), 0);
  }
  const std::int64_t ts = *start;
  const std::string set_name = core::store_key::CandleSet(candle.Period, candle.InstID);

  auto [list, read_err] = co_await modules::GetRangeCandleSortedSet(
      *core.Store, set_name, count, ptime::FromUnixMillis(ts, ptime::Local()));
  if (!read_err.ok()) {
    metrics.moving_averages_failed.Add();
    co_return std::pair(read_err, 0);
  }
  const std::vector<std::shared_ptr<core::Candle>> candles =
      list->List.value_or(std::vector<std::shared_ptr<core::Candle>>{});
  // No candles at all is returned as success, so the caller logs nothing and only the shortfall
  // counter shows it.
  if (candles.empty()) {
    metrics.moving_averages_shortfall.Add();
    co_return std::pair(Error(), 0);
  }

  // At most `count` candles are read, so reaching `count` means every close was positive.
  CloseAverage closes(count);
  for (const auto& stored : candles) {
    closes.Update(core::FiniteAmount(core::Elements(stored->Data), core::record_data::kClose));
  }
  // With count 7 and seven candles of which one closes at 0, six are counted, the shortfall is 1
  // and no average is made.
  if (const std::optional<double> shortfall = closes.Shortfall()) {
    metrics.moving_averages_shortfall.Add();
    co_return std::pair(Error("no enough source to calculate maX, setName: " + set_name),
                        core::TruncateToInt64(*shortfall));
  }
  const double average = closes.Average();
  const double counter = closes.Counted();

  // Without the zone database the time comes in the local zone, which still names the instant.
  const ptime::ZonedTime tm = core::Int64ToTime(ts).first;
  log::Debug("max tm:", tm);

  auto max = std::make_shared<core::MaX>();
  max->KeyName = core::CandleKeyName(candle, ts);
  max->InstID = candle.InstID;
  max->Period = candle.Period;
  max->From = candle.From;
  max->Count = count;
  max->Ts = ts;
  max->AvgVal = average;
  max->Timestamp = tm;
  // Seven closes 1 to 7 sum to 28, so Data becomes the start, 4 and 7.
  max->Data = std::vector<Value>{Value(ts), Value(average), Value(counter)};
  max->Computed = true;  // counted once its store is done
  // The send waits while the channel cannot take the sample. Success below means queued, not
  // stored: a later save error reaches only the log and the counters.
  co_await core.MaXProcessChan->async_send(boost::system::error_code(), std::move(max),
                                           boost::asio::use_awaitable);
  co_return std::pair(Error(), 0);
}

void MyMaX::Process(core::Core& core, std::shared_ptr<void> place) const {
  platform::Error err = core::CheckKeyParts(MaX.InstID, MaX.Period);
  // Runs only if the key parts passed, so the warning names the first problem found.
  if (err.ok()) err = core::CheckStart(MaX.Ts);
  if (!err.ok()) {
    log::Warn("maX refused: ", err, " ", MaX);
    core::Metrics().payloads_bad_key.Add();
    CountComputed(MaX, false);
    return;
  }
  // The task gets its own copy of the sample, because it can outlive the object Process was called
  // on.
  platform::Spawn(core.Executor,
                  ProcessMaX(core, std::make_shared<const MyMaX>(*this), std::move(place)));
}

boost::asio::awaitable<std::pair<core::PushSlot, Error>> MyMaX::InsertIntoPlate(
    core::Core& core) const {
  const core::MaX mx = MaX;
  auto insert = std::make_shared<core::PlateInsert>();
  // Item points into this coroutine's frame, so it must not be followed once the coroutine has
  // ended, even if insert itself lives on.
  insert->Item = &mx;
  insert->Period = mx.Period;
  insert->Kind = "ma" + std::to_string(mx.Count);
  co_await core::InsertIntoPlate(core.series(), mx.InstID, insert);
  co_return std::move(insert->Result);
}

}  // namespace modules
