#include "shipping/shipping.h"

#include "metrics/service_metrics.h"
#include "platform/http/client.h"
#include "settings/env.h"
#include "shipping/ship_queue.h"
#include "shipping/write_log.h"

namespace core {
namespace {

// The TLS context that verifies an https collector, shared by every thread's
// client; null (the client's system trust store) when "VORKA_COLLECTOR_TLS_CA"
// is unset or cannot be used.
const std::pair<std::shared_ptr<boost::asio::ssl::context>, platform::Error>& CollectorTls() {
  static const auto tls = [] {
    const std::string ca_file = GetEnv("VORKA_COLLECTOR_TLS_CA");
    if (ca_file.empty()) {
      return std::pair<std::shared_ptr<boost::asio::ssl::context>, platform::Error>{};
    }
    auto made = platform::http::TlsClientContext(ca_file);
    if (!made.second.ok()) {
      made.second = platform::Error("VORKA_COLLECTOR_TLS_CA: " + made.second.message());
    }
    return made;
  }();
  return tls;
}

// The collector's client. Its idle connections are closed before the
// collector's own limit would; read once, for every thread.
platform::http::Options CollectorClientOptions() {
  static const std::chrono::milliseconds idle(GetEnvCount(
      "VORKA_COLLECTOR_IDLE_MS", platform::http::kDefaultIdleTimeout.count(), 0, 3'600'000));
  platform::http::Options options;
  options.idle_timeout = idle;
  options.tls = CollectorTls().first;
  options.request_durations = &Metrics().collector_request_duration;
  return options;
}

}  // namespace

Shipping::Shipping(boost::asio::any_io_executor ex)
    : executor(std::move(ex)),
      client(platform::http::Client::Create(executor, CollectorClientOptions())) {}

Shipping::~Shipping() = default;

platform::Error CollectorTlsError() { return CollectorTls().second; }

void Shipping::Open(std::size_t shipping_threads) {
  threads = shipping_threads;
  queue = std::make_unique<ShipQueue>(executor, ShipQueueBound(threads));
}

void Shipping::ShareWith(const Shipping& first) {
  pace = first.pace;
  silence = first.silence;
}

}  // namespace core
