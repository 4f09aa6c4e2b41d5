#include "intake/candle_fanout.h"

#include <chrono>
#include <optional>

#include <boost/asio/use_awaitable.hpp>

#include "metrics/service_metrics.h"
#include "platform/log/log.h"
#include "platform/spawn.h"
#include "records/key_part.h"
#include "records/record_data.h"
#include "runtime/core.h"
#include "series/plate.h"
#include "settings/env.h"
#include "shipping/write_log.h"
#include "soft_candles/soft_candle.h"
#include "store/candle_store.h"
#include "utils/func_name.h"

namespace modules {
namespace {

namespace asio = boost::asio;
namespace log = platform::log;

// Gives the save task time to store the candle before the indicators, which
// wait again on their own, read it back.
constexpr std::chrono::milliseconds kIndicatorDelay{200};

asio::awaitable<void> SaveTask(std::shared_ptr<MyCandle> self, core::Core& core) {
  if (core::SwitchOn("VORKA_SAVECANDLE")) {
    auto [data, err] = co_await core.Store->Save(self->Candle);
    if (!err.ok()) log::Warn("SetToKey err: ", err);
    // A refused candle is not written: only writes, the lost ones included, are timed.
    if (err.ok()) {
      core::Metrics().candle_store_duration.Observe(std::chrono::steady_clock::now() - self->Taken);
    }
    // The store stamped its own copy; the indicators read the start time
    // (and the RSI its age) from this shared record, so it takes the same stamps.
    core::StampAsStored(self->Candle);
  }
  if (self->Candle.From.starts_with("soft")) {
    co_await core::PushToWriteLogChan(core.shipping(), self->Candle);
  }
}

asio::awaitable<void> SeriesTask(std::shared_ptr<MyCandle> self, core::Core& core) {
  // The insert reports its own failures; the fan-out has no use for its result.
  co_await self->InsertIntoPlate(core);
}

asio::awaitable<void> IndicatorTask(std::shared_ptr<MyCandle> self, core::Core& core) {
  co_await core.Timers->SleepFor(kIndicatorDelay);
  // The shared record itself, kept alive by its wrapper: the indicators see
  // the stamps of a store that finishes after this hand-over.
  co_await core.MakeMaXsChan->async_send(boost::system::error_code(),
                                         std::shared_ptr<core::Candle>(self, &self->Candle),
                                         asio::use_awaitable);
}

// The parts of the candle's keys: instrument, period and start. A candle
// without a start is left to the store, which refuses it with its own line.
platform::Error CheckKey(const core::Candle& candle) {
  if (platform::Error err = core::CheckKeyParts(candle.InstID, candle.Period); !err.ok()) {
    return err;
  }
  const std::optional<std::int64_t> start = core::StartMs(core::Elements(candle.Data));
  return start ? core::CheckStart(*start) : platform::Error();
}

}  // namespace

void MyCandle::Process(core::Core& core) {
  Taken = std::chrono::steady_clock::now();
  if (!core::Filter(Candle, *core.Cfg)) return;
  if (platform::Error err = CheckKey(Candle); !err.ok()) {
    log::Warn("candle refused: ", err, " ", Candle);
    core::Metrics().payloads_bad_key.Add();
    return;
  }
  if (!core::CheckFiniteAmounts(Candle).ok()) return;  // logged as a price fault
  auto self = shared_from_this();
  platform::Spawn(core.Executor, SaveTask(self, core));
  // The switches are read here rather than inside each task, which would read
  // them a moment later: a task that has nothing to do is not started at all.
  if (core::SwitchOn("VORKA_MAKESERIES")) platform::Spawn(core.Executor, SeriesTask(self, core));
  if (core::SwitchOn("VORKA_MAKEMAX")) platform::Spawn(core.Executor, IndicatorTask(self, core));
  if (core::SwitchOn("VORKA_MAKESOFTCANDLE") && Candle.Period == "1m") {
    // The candle itself, kept alive (and counted in process) by its wrapper.
    platform::Spawn(core.Executor,
                    MakeSoftCandles(core, std::shared_ptr<const core::Candle>(self, &Candle)));
  }
}

boost::asio::awaitable<std::pair<core::PushSlot, platform::Error>> MyCandle::InsertIntoPlate(
    core::Core& core) const {
  auto insert = std::make_shared<core::PlateInsert>();
  insert->Item = &Candle;
  insert->Period = Candle.Period;
  insert->Kind = "candle";
  co_await core::InsertIntoPlate(core.series(), Candle.InstID, insert);
  if (insert->Pushed) co_return std::move(insert->Result);
  // The line of five operands ("...period: {period}", "coasterFounded: ",
  // found, " ", "") joined by single spaces and ended by a line feed.
  const std::string line = "coaster创建失败 candle instID: " + Candle.InstID +
                           "; period: " + Candle.Period +
                           " coasterFounded:  " + (insert->Found ? "true" : "false") + "   \n";
  co_return std::pair(core::PushSlot(), platform::Error(line));
}

}  // namespace modules
