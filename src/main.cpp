// The process entry: builds the shared context, creates the work queues, starts
// the subscription and consumer tasks and then runs the event loop for ever.
#include <csignal>
#include <cstdlib>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/core.h"
#include "core/env.h"
#include "core/write_log.h"
#include "modules/dispatch.h"
#include "modules/indicator_schedule.h"
#include "modules/subscribe.h"
#include "platform/log/log.h"
#include "platform/spawn.h"

namespace {

namespace asio = boost::asio;
namespace log = platform::log;

// Exit status when the configuration file cannot be read or parsed.
constexpr int kBadConfigurationStatus = 2;
// Exit status when a subscription is switched on but no upstream store is named.
constexpr int kNoUpstreamStatus = 1;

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

asio::awaitable<void> SubscriptionTask(std::shared_ptr<core::Core> core, Subscription subscription,
                                       std::shared_ptr<core::RedisConfig> upstream,
                                       platform::Error upstream_err) {
  if (!core::SwitchOn(subscription.switch_name)) co_return;
  if (!upstream) {
    // Every subscription needs the first upstream entry; without one it cannot be set up.
    const std::string hint = upstream_err.ok() ? "" : " (" + upstream_err.message() + ")";
    log::Error("no upstream store for ", subscription.base_name,
               ": set VORKA_UPSTREAM_REDIS_LIST and its _URL and _INDEX variables", hint);
    log::Flush();
    std::exit(kNoUpstreamStatus);
  }
  if (subscription.start_line) log::Info(subscription.start_line);
  co_await modules::LoopSubscribe(*core, subscription.base_name, *upstream);
}

asio::awaitable<void> Start(std::shared_ptr<core::Core> core) {
  if (auto err = co_await core->Init(); !err.ok()) {
    // Without its configuration the service would reject every candle and talk
    // to a default store: stop with the logged "err2:" line instead.
    log::Flush();
    std::exit(kBadConfigurationStatus);
  }
  log::SetLevel(log::Level::Debug);
  core->CreateWorkQueues();
  // A list that holds entries is used as it is, even if a later name was bad.
  auto [upstreams, upstream_err] = core::GetRemoteRedisConfigList();
  auto first = upstreams.empty() ? nullptr : upstreams.front();
  for (const auto& subscription : kSubscriptions) {
    platform::Spawn(core->Executor, SubscriptionTask(core, subscription, first, upstream_err));
  }
  platform::Spawn(core->Executor, modules::TickerInfoProcess(*core));
  platform::Spawn(core->Executor, modules::CandlesProcess(*core));
  platform::Spawn(core->Executor, modules::LoopMakeMaX(*core));
  platform::Spawn(core->Executor, modules::MaXsProcess(*core));
  platform::Spawn(core->Executor, modules::RsisProcess(*core));
  platform::Spawn(core->Executor, modules::StockRsisProcess(*core));
  platform::Spawn(core->Executor, core::WriteLogProcess(*core));
  log::Info("vorka started");
}

}  // namespace

int main() {
  asio::io_context io(1);
  // No orderly shutdown; a signal only makes sure every log line is written first.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code& ec, int signal_number) {
    if (ec) return;
    log::Flush();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
  });
  // The context lives as long as the process.
  auto core = std::make_shared<core::Core>(io.get_executor());
  asio::co_spawn(io, Start(core), asio::detached);
  auto work = asio::make_work_guard(io);
  io.run();
}
