// The process entry: builds the shards, creates their work queues, starts the
// subscription and consumer tasks and then runs the event loops until a
// SIGINT or SIGTERM stops them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "indicators/indicator_schedule.h"
#include "intake/dispatch.h"
#include "intake/subscribe.h"
#include "metrics/service_metrics.h"
#include "platform/log/log.h"
#include "platform/redis/subscriber.h"
#include "platform/service_manager.h"
#include "platform/spawn.h"
#include "platform/stop_signals.h"
#include "runtime/core.h"
#include "runtime/operator_endpoint.h"
#include "runtime/readouts.h"
#include "runtime/shards.h"
#include "settings/env.h"
#include "settings/log_level.h"
#include "settings/store_tls.h"
#include "shipping/shipping.h"
#include "shipping/write_log.h"

namespace {

namespace asio = boost::asio;
namespace log = platform::log;

// Exit status when the configuration file cannot be read or parsed.
constexpr int kBadConfigurationStatus = 2;
// Exit status when a subscription is switched on but no upstream store is
// named, VORKA_SHARD is malformed, a store's TLS file or the collector's CA
// file cannot be used.
constexpr int kNoUpstreamStatus = 1;
constexpr int kBadShardStatus = 1;
constexpr int kBadCollectorTlsStatus = 1;
constexpr int kBadTlsFileStatus = 1;
// How long a stop may take, in seconds, unless "VORKA_STOP_TIMEOUT" says otherwise.
constexpr std::uint64_t kDefaultStopSeconds = 5;
// How often a stop looks whether the work in hand is done.
constexpr std::chrono::milliseconds kStopPoll{10};
// How often start-up looks whether the subscriptions are up.
constexpr std::chrono::milliseconds kReadyPoll{20};

struct Subscription {
  const char* switch_name;
  const char* base_name;
  const char* start_line;  // logged before subscribing, when set
};
constexpr Subscription kSubscriptions[] = {
    {"VORKA_ACCEPTTICKER", "tickerInfo|publish", "start subscribe core.TICKERINFO_PUBLISH"},
    {"VORKA_ACCEPTCANDLE", "allCandles|publish", nullptr},
    {"VORKA_ACCEPTMAX", "allMaxes|publish", nullptr},
    {"VORKA_ACCEPTSERIES", "allSeriesInfo|publish", nullptr},
};

// A store's TLS file that cannot be read or used: no connection would work.
[[noreturn]] void ExitOnTlsFiles(const platform::Error& err) {
  log::Error(err);
  log::FlushBeforeExit();
  std::exit(kBadTlsFileStatus);
}

asio::awaitable<void> SubscriptionTask(core::Core& core, Subscription subscription,
                                       std::shared_ptr<core::RedisConfig> upstream,
                                       platform::Error upstream_err) {
  if (!upstream) {
    // Every subscription needs the first upstream entry; without one it cannot be set up.
    const std::string hint = upstream_err.ok() ? "" : " (" + upstream_err.message() + ")";
    log::Error("no upstream store for ", subscription.base_name,
               ": set VORKA_UPSTREAM_REDIS_LIST and its _URL and _INDEX variables", hint);
    log::FlushBeforeExit();
    std::exit(kNoUpstreamStatus);
  }
  if (subscription.start_line) log::Info(subscription.start_line);
  co_await modules::LoopSubscribe(core, subscription.base_name, *upstream);
}

// All `subscriptions` switched-on subscriptions have been made, each at least once.
bool SubscriptionsUp(const core::Core& core, std::size_t subscriptions) {
  return core.Subscribers.size() >= subscriptions &&
         std::all_of(core.Subscribers.begin(), core.Subscribers.end(),
                     [](const auto& subscriber) { return subscriber->subscriptions() > 0; });
}

// Tells the service manager that the service is ready once every switched-on
// subscription is up, since no message is taken before. A subscription that
// cannot be set up ends the process instead.
asio::awaitable<void> NotifyReady(core::Core& core, std::size_t subscriptions) {
  asio::steady_timer poll(core.Executor);
  while (!SubscriptionsUp(core, subscriptions)) {
    if (core.Stopping) co_return;
    poll.expires_after(kReadyPoll);
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  platform::service_manager::Notify("READY=1");
}

// Feeds the service manager's watchdog every `interval`. Each round passes
// through every other shard's loop before it notifies, so one stuck loop
// starves the watchdog and the manager restarts the service.
asio::awaitable<void> FeedWatchdog(core::Shards& shards, std::chrono::microseconds interval) {
  asio::steady_timer wait(shards.first().Executor);
  while (true) {
    for (std::size_t i = 1; i < shards.size(); ++i) {
      // Runs on that loop, then resumes here.
      co_await asio::post(shards[i].Executor, asio::use_awaitable);
    }
    platform::service_manager::Notify("WATCHDOG=1");
    wait.expires_after(interval);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The consumers of one shard's work queues, which run as long as the process.
void StartConsumers(core::Core& core) {
  modules::TakeInboxes(core);
  platform::SpawnLoop(core.Executor, modules::TickerInfoProcess(core));
  platform::SpawnLoop(core.Executor, modules::CandlesProcess(core));
  platform::SpawnLoop(core.Executor, modules::LoopMakeMaX(core));
  platform::SpawnLoop(core.Executor, modules::MaXsProcess(core));
  platform::SpawnLoop(core.Executor, modules::RsisProcess(core));
  platform::SpawnLoop(core.Executor, modules::StockRsisProcess(core));
  platform::SpawnLoop(core.Executor, core::WriteLogProcess(core.shipping()));
}

// A further shard set up on its own loop from the first one.
asio::awaitable<void> StartShard(core::Core& shard, const core::Core& first, std::size_t shards) {
  shard.InitFrom(first);
  shard.CreateWorkQueues(shards);
  StartConsumers(shard);
  co_return;
}

asio::awaitable<void> Start(core::Shards& shards) {
  core::Core* const core = &shards.first();
  if (auto err = core::CollectorTlsError(); !err.ok()) {
    // Every shipment would fail its handshake: say so once, at start-up, before
    // any store is touched.
    log::Error(err);
    log::FlushBeforeExit();
    std::exit(kBadCollectorTlsStatus);
  }
  if (auto err = co_await core->Init(); !err.ok()) {
    // Without its configuration the service would reject every candle and talk
    // to a default store: stop with the logged "err2:" line instead.
    log::FlushBeforeExit();
    std::exit(kBadConfigurationStatus);
  }
  if (auto err = co_await core->ConnectLocalStore(); !err.ok()) ExitOnTlsFiles(err);
  if (core->Stopping) co_return;  // stopped during start-up: nothing to take
  core->CreateWorkQueues(shards.workers());
  for (std::size_t i = 1; i < shards.size(); ++i) {
    co_await asio::co_spawn(shards[i].Executor, StartShard(shards[i], *core, shards.workers()),
                            asio::use_awaitable);
  }
  StartConsumers(*core);
  if (const auto interval = platform::service_manager::WatchdogInterval(); interval.count() > 0) {
    platform::SpawnLoop(core->Executor, FeedWatchdog(shards, interval));
  }
  core::RegisterReadouts(shards);
  for (const auto& subscription : kSubscriptions) {
    if (core::SwitchOn(subscription.switch_name)) {
      core::RegisterChannelReadouts(modules::SubscribedChannelName(subscription.base_name));
    }
  }
  // Served for as long as the process runs.
  static const auto endpoint = core::StartOperatorEndpoint(*core);
  // A list that holds entries is used as it is, even if a later name was bad.
  auto [upstreams, upstream_err] = core::GetRemoteRedisConfigList();
  for (const auto& upstream : upstreams) {
    if (auto err = core::LoadStoreTls(*upstream); !err.ok()) ExitOnTlsFiles(err);
  }
  auto first = upstreams.empty() ? nullptr : upstreams.front();
  // Subscriptions are work a stop waits for (each ends once it is closed);
  // the consumers run as long as the process.
  std::size_t subscriptions = 0;
  for (const auto& subscription : kSubscriptions) {
    if (!core::SwitchOn(subscription.switch_name)) continue;
    ++subscriptions;
    platform::Spawn(core->Executor, SubscriptionTask(*core, subscription, first, upstream_err));
  }
  log::Info("vorka started");
  platform::SpawnLoop(core->Executor, NotifyReady(*core, subscriptions));
}

// What a stop still waits for, over every shard.
struct Pending {
  std::size_t candles = 0;    // in process
  std::size_t routed = 0;     // in a shard's inbox
  std::size_t shipments = 0;  // waiting to be sent

  explicit Pending(const core::Shards& shards) {
    for (std::size_t i = 0; i < shards.size(); ++i) {
      const core::Core& core = shards[i];
      if (core.CandlesInProcess) candles += core.CandlesInProcess->in_process();
      routed += core.InInboxes.load();
      shipments += core.ShipmentsWaiting.value();
    }
  }
};

// Every task has ended (the subscriptions among them), and with them every
// candle in process; nothing routed or to be shipped waits.
bool WorkDone(const core::Shards& shards) {
  const Pending pending(shards);
  return platform::TasksInFlight() == 0 && pending.candles == 0 && pending.routed == 0 &&
         pending.shipments == 0;
}

// The orderly stop: no new message is taken, the work in hand runs until it
// is done or the deadline is near, and the log and the shipping lines are
// written out by the deadline. The end of the deadline, a fifth of it and at
// most a second, is kept for that writing.
asio::awaitable<void> Stop(core::Shards& shards, int signal,
                           std::chrono::steady_clock::time_point deadline,
                           std::chrono::seconds timeout) {
  const auto reserve = std::min<std::chrono::steady_clock::duration>(
      std::chrono::milliseconds(timeout) / 5, std::chrono::seconds(1));
  platform::service_manager::Notify("STOPPING=1");
  log::Info("stopping on ", platform::StopSignalName(signal),
            ": no new messages are taken; the work in hand has up to ", timeout.count(), " s");
  shards.first().StopTakingMessages();
  asio::steady_timer poll(shards.first().Executor);
  while (!WorkDone(shards) && std::chrono::steady_clock::now() < deadline - reserve) {
    poll.expires_after(kStopPoll);
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (WorkDone(shards)) {
    log::Info("stopped: the work in hand is done");
  } else {
    const Pending pending(shards);
    log::Warn("stop deadline reached; abandoned: ", platform::TasksInFlight(), " tasks, ",
              pending.candles, " candles in process, ", pending.routed, " records routed, ",
              pending.shipments, " shipments waiting");
  }
  // A reader that does not read costs these lines, not the deadline.
  core::FlushShipmentLines(deadline);
  log::FlushUntil(deadline);
  // Not exit(): its handlers would wait for the log without a deadline.
  ::_exit(0);
}

std::chrono::seconds StopTimeout() {
  return std::chrono::seconds(
      core::GetEnvCount("VORKA_STOP_TIMEOUT", kDefaultStopSeconds, 0, 3600));
}

}  // namespace

int main() {
  // Before any thread starts, so that only the watcher takes these signals.
  platform::BlockStopSignals();
  log::SetLevel(core::LogLevelFromEnv());
  auto [map, map_err] = core::ShardMapFromEnv();
  if (!map_err.ok()) {
    log::Error(map_err);
    log::FlushBeforeExit();
    return kBadShardStatus;
  }
  // The shards live as long as the process.
  static core::Shards& shards = *new core::Shards(map);
  const std::chrono::seconds timeout = StopTimeout();
  const bool watched = platform::WatchStopSignals(
      timeout, [timeout](int signal, std::chrono::steady_clock::time_point deadline) {
        asio::post(shards.first().Executor, [signal, deadline, timeout] {
          platform::SpawnLoop(shards.first().Executor, Stop(shards, signal, deadline, timeout));
        });
      });
  if (!watched) {
    log::Error("no thread for the stop signals: SIGINT and SIGTERM end the process at once");
  }
  asio::co_spawn(shards.first().Executor, Start(shards), asio::detached);
  shards.Run();
}
