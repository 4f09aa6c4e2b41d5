#include "runtime/operator_endpoint.h"

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log/log.h"
#include "platform/metrics/registry.h"
#include "platform/redis/subscriber.h"
#include "platform/spawn.h"
#include "runtime/core.h"
#include "settings/env.h"

namespace core {

namespace {

namespace asio = boost::asio;
namespace log = platform::log;
using platform::http::Reply;

constexpr std::chrono::seconds kPingLimit{1};
// Longer than a slow sink's pause, short enough that a stuck log shows soon.
constexpr std::chrono::seconds kLogStallLimit{5};
// Longer than the pace and an answer's usual time: the collector hangs or is gone.
constexpr std::chrono::seconds kShippingStuckAfter{5};

// The first reason the service is not healthy, or empty.
asio::awaitable<std::string> Unhealthy(Core& core) {
  if (core.Stopping) co_return "stopping";
  if (const auto stalled = log::StalledFor(); stalled > kLogStallLimit) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stalled).count();
    co_return "the log has not been written for " + std::to_string(seconds) + " s";
  }
  if (const auto stuck = core.ShippingSilence->At(CollectorSilence::Clock::now());
      stuck > kShippingStuckAfter) {
    co_return "shipping to the collector stuck for " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stuck).count()) + " s";
  }
  for (const auto& subscriber : core.Subscribers) {
    if (subscriber->subscriptions() <= subscriber->losses()) {
      co_return "an upstream subscription is not up";
    }
  }
  if (!core.RedisLocalCli) co_return "no local store client";
  // A store command cannot be cancelled: the PING runs on its own and the
  // answer stops waiting for it at the limit. It is no work in hand, which a
  // stop would wait for while the store is down.
  struct Wait {
    explicit Wait(asio::any_io_executor ex) : timer(ex, kPingLimit) {}
    asio::steady_timer timer;
    std::optional<platform::Error> result;
  };
  auto wait = std::make_shared<Wait>(core.Executor);
  platform::SpawnLoop(core.Executor,
                      [](std::shared_ptr<Wait> w, RedisClient client) -> asio::awaitable<void> {
                        w->result = (co_await client->Ping()).second;
                        w->timer.cancel();
                      }(wait, core.RedisLocalCli));
  co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!wait->result) co_return "the local store did not answer PING within 1 s";
  if (!wait->result->ok()) co_return "the local store: " + wait->result->message();
  co_return "";
}

asio::awaitable<Reply> Answer(Core& core, std::string target) {
  const std::string path = target.substr(0, target.find('?'));
  if (path == "/metrics") {
    co_return Reply{200, "text/plain; version=0.0.4; charset=utf-8",
                    platform::metrics::Default().Render()};
  }
  if (path == "/healthz") {
    const std::string reason = co_await Unhealthy(core);
    if (reason.empty()) co_return Reply{200, "text/plain; charset=utf-8", "ok\n"};
    co_return Reply{503, "text/plain; charset=utf-8", reason + "\n"};
  }
  co_return Reply{404, "text/plain; charset=utf-8", "not found: try /metrics or /healthz\n"};
}

}  // namespace

std::shared_ptr<platform::http::Server> StartOperatorEndpoint(Core& core) {
  const std::string address = GetEnv("VORKA_METRICS_ADDR");
  if (address.empty()) return nullptr;
  auto [server, err] = platform::http::Server::Listen(
      core.Executor, address, [&core](std::string target) { return Answer(core, target); });
  if (!err.ok()) {
    log::Error("metrics endpoint not served: ", err);
    return nullptr;
  }
  log::Info("metrics endpoint: http://", address, "/metrics and /healthz");
  return server;
}

}  // namespace core
