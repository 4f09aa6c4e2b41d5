#include "shipping/shipping.h"

#include "metrics/service_metrics.h"
#include "platform/http/client.h"
#include "settings/env.h"
#include "shipping/ship_queue.h"
#include "shipping/write_log.h"

namespace core {
namespace {

// The collector's client. Its idle connections are closed before the
// collector's own limit would; read once, for every thread.
platform::http::Options CollectorClientOptions() {
  static const std::chrono::milliseconds idle(GetEnvCount(
      "VORKA_COLLECTOR_IDLE_MS", platform::http::kDefaultIdleTimeout.count(), 0, 3'600'000));
  platform::http::Options options;
  options.idle_timeout = idle;
  options.request_durations = &Metrics().collector_request_duration;
  return options;
}

}  // namespace

Shipping::Shipping(boost::asio::any_io_executor ex)
    : executor(std::move(ex)),
      client(platform::http::Client::Create(executor, CollectorClientOptions())) {}

Shipping::~Shipping() = default;

void Shipping::Open(std::size_t shipping_threads) {
  threads = shipping_threads;
  queue = std::make_unique<ShipQueue>(executor, ShipQueueBound(threads));
}

void Shipping::ShareWith(const Shipping& first) {
  pace = first.pace;
  silence = first.silence;
}

}  // namespace core
