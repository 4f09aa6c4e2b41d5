#include "intake/candle_fanout.h"

#include <chrono>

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
  const core::AdmittedCandle& candle = *self->Admitted;
  if (core::SwitchOn("VORKA_SAVECANDLE")) {
    auto [data, err] = co_await core.Store->Save(candle);
    if (!err.ok()) log::Warn("SetToKey err: ", err);
    // A refused candle is not written: only writes, the lost ones included, are timed.
    if (err.ok()) {
      core::Metrics().candle_store_duration.Observe(std::chrono::steady_clock::now() - self->Taken);
    }
  }
  if (candle.Record().From.starts_with("soft")) {
    // The shipment writes its identity into a copy of its own.
    core::Candle shipped = candle.Record();
    co_await core::PushToWriteLogChan(core.shipping(), shipped);
  }
}

asio::awaitable<void> SeriesTask(std::shared_ptr<MyCandle> self, core::Core& core) {
  // The insert reports its own failures; the fan-out has no use for its result.
  co_await InsertIntoPlate(core, *self->Admitted);
}

asio::awaitable<void> IndicatorTask(std::shared_ptr<MyCandle> self, core::Core& core) {
  co_await core.Timers->SleepFor(kIndicatorDelay);
  // The record as stored, with the store's stamps, kept alive by its wrapper;
  // a candle the service does not store reaches the indicators as it came.
  const core::Candle* record =
      core::SwitchOn("VORKA_SAVECANDLE") ? &self->Admitted->Record() : &self->Candle;
  co_await core.MakeMaXsChan->async_send(boost::system::error_code(),
                                         std::shared_ptr<const core::Candle>(self, record),
                                         asio::use_awaitable);
}

}  // namespace

void MyCandle::Process(core::Core& core) {
  Taken = std::chrono::steady_clock::now();
  if (!core::Filter(Candle, *core.Cfg)) return;
  Admitted = core::AdmittedCandle::Admit(Candle).first;
  if (!Admitted) return;  // refused, with its line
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

boost::asio::awaitable<std::pair<core::PushSlot, platform::Error>> InsertIntoPlate(
    core::Core& core, const core::AdmittedCandle& candle) {
  const core::Candle& record = candle.Record();
  auto insert = std::make_shared<core::PlateInsert>();
  insert->Item = &record;
  insert->Period = record.Period;
  insert->Kind = "candle";
  co_await core::InsertIntoPlate(core.series(), record.InstID, insert);
  if (insert->Pushed) co_return std::move(insert->Result);
  // The line of five operands ("...period: {period}", "coasterFounded: ",
  // found, " ", "") joined by single spaces and ended by a line feed.
  const std::string line = "coaster创建失败 candle instID: " + record.InstID +
                           "; period: " + record.Period +
                           " coasterFounded:  " + (insert->Found ? "true" : "false") + "   \n";
  co_return std::pair(core::PushSlot(), platform::Error(line));
}

}  // namespace modules
