#include "indicators/indicator_schedule.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "indicators/moving_average_task.h"
#include "indicators/rsi_task.h"
#include "metrics/service_metrics.h"
#include "platform/log/log.h"
#include "platform/spawn.h"
#include "records/candle.h"
#include "records/record_data.h"
#include "runtime/core.h"
#include "utils/func_name.h"

namespace modules {

namespace asio = boost::asio;
namespace log = platform::log;
using namespace std::chrono_literals;

// The candle's own store write runs beside its hand-over to this loop; the
// delays let it land before the series is read back.
constexpr std::chrono::nanoseconds kMa7Delay = 1500ms;
constexpr std::chrono::nanoseconds kMa30Delay = 1600ms;
constexpr std::chrono::nanoseconds kRsiDelay = 1700ms;

// Data[0] as the logger renders an element of Data; the absent marker when the
// candle has none (MakeMaX has then failed on exactly that).
static std::string Data0ForLog(const core::Candle& candle) {
  const platform::json::Value* start =
      core::At(core::Elements(candle.Data), core::record_data::kStart);
  if (!start) return std::string(log::kNil);
  std::string data0;
  core::AppendDataLogValue(data0, *start);
  return data0;
}

using Clock = std::chrono::steady_clock;

// Sleeps until `due` and observes how late the sleep ended: a loop that
// falls behind shows here before its indicators do.
static asio::awaitable<void> SleepUntil(core::Core& core, Clock::time_point due) {
  co_await core.Timers->SleepFor(due - Clock::now());
  core::Metrics().indicator_lateness.Observe(Clock::now() - due);
}

// The scheduled tasks are named functions rather than lambdas so that their
// warnings carry a readable name. MakeMaX and MakeRsi count their outcomes.

// Sleeps until `due`, computes the `count`-period average and logs an error:
// at debug when too few candles are stored yet (the normal state of a young
// series or one after a gap), else as a warning; `log_start` adds the
// candle's Data[0] to the line.
static asio::awaitable<void> DelayedMakeMaX(core::Core& core,
                                            std::shared_ptr<const core::Candle> candle,
                                            std::int64_t count, Clock::time_point due,
                                            bool log_start) {
  co_await SleepUntil(core, due);
  auto [err, shortfall] = co_await MakeMaX(core, *candle, count);
  if (err.ok()) co_return;
  const log::Level level = shortfall > 0 ? log::Level::Debug : log::Level::Warning;
  if (!log::Enabled(level)) co_return;
  const std::string data0 = log_start ? " cd.Data[0]: " + Data0ForLog(*candle) : "";
  log::Write(level, utils::GetFuncName(), " ma", count, " err:", err, " ct:", shortfall,
             " cd.InstID:", candle->InstID, " cd.Period:", candle->Period,
             " cd.Timestamp: ", candle->Timestamp, data0);
}

// Sleeps until `due`, the RSI delay after the candle, computes the
// `count`-period RSI and always logs the outcome: a success or too few stored
// candles at debug, a failure as a warning.
static asio::awaitable<void> DelayedMakeRsi(core::Core& core,
                                            std::shared_ptr<const core::Candle> candle,
                                            std::int64_t count, bool make_stock,
                                            Clock::time_point due) {
  co_await SleepUntil(core, due);
  auto [err, n] = co_await MakeRsi(core, *candle, count, make_stock);
  const log::Level level =
      err.ok() || IsRsiShortfall(err) ? log::Level::Debug : log::Level::Warning;
  if (!log::Enabled(level)) co_return;
  // An ok error shows as the absent marker.
  log::Write(level, utils::GetFuncName(), " rsi", count, " err:", err, " ct:", n,
             " cd.InstID:", candle->InstID, " cd.Period:", candle->Period);
}

// A live feed re-sends a forming candle several times a second. Updates of one
// candle (instrument, period, start) that arrive while its computations wait
// share them: the computations read the store when they run, which by then
// holds every such update, and take the newest record for its own fields.
using Waiting = std::unordered_map<std::string, std::shared_ptr<const core::Candle>>;

static std::string CandleIdentity(const core::Candle& candle) {
  return candle.InstID + '|' + candle.Period + '|' + Data0ForLog(candle);
}

// Until the first computation is due, later updates only replace the record;
// then the five computations start with the newest one, and a later update
// waits for computations of its own. They are due their delays after
// `taken`, when the loop took the candle.
static asio::awaitable<void> MakeIndicators(core::Core& core, Waiting& waiting,
                                            std::string identity, Clock::time_point taken) {
  const Clock::time_point ma7_due = taken + kMa7Delay;
  co_await core.Timers->SleepFor(ma7_due - Clock::now());
  auto it = waiting.find(identity);
  std::shared_ptr<const core::Candle> candle = std::move(it->second);
  waiting.erase(it);
  platform::Spawn(core.Executor, DelayedMakeMaX(core, candle, 7, ma7_due, true));
  platform::Spawn(core.Executor, DelayedMakeMaX(core, candle, 30, taken + kMa30Delay, false));
  const Clock::time_point rsi_due = taken + kRsiDelay;
  platform::Spawn(core.Executor, DelayedMakeRsi(core, candle, 14, true, rsi_due));
  platform::Spawn(core.Executor, DelayedMakeRsi(core, candle, 12, false, rsi_due));
  platform::Spawn(core.Executor, DelayedMakeRsi(core, candle, 24, false, rsi_due));
}

asio::awaitable<void> LoopMakeMaX(core::Core& core) {
  Waiting waiting;  // lives as long as the loop, which never returns
  co_await core::TakeEach(*core.MakeMaXsChan, [&](std::shared_ptr<const core::Candle> candle) {
    std::string identity = CandleIdentity(*candle);
    auto [it, first] = waiting.try_emplace(identity, candle);
    if (!first) {
      it->second = std::move(candle);
      return;
    }
    // None is awaited, so the next candle is taken at once.
    platform::Spawn(core.Executor,
                    MakeIndicators(core, waiting, std::move(identity), Clock::now()));
  });
}

}  // namespace modules
