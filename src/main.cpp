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
#include "platform/log/log.h"

namespace {

namespace asio = boost::asio;
namespace log = platform::log;

// Exit status when the configuration file cannot be read or parsed.
constexpr int kBadConfigurationStatus = 2;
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
  (void)upstreams;
  (void)upstream_err;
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
