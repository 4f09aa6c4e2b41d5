#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/error.h"
#include "platform/owned_count.h"
#include "shipping/collector_silence.h"
#include "shipping/ship_pace.h"

namespace platform::http {
class Client;
}

namespace core {

class ShipQueue;

// One thread's shipping to the log collector: the queue of records waiting to
// ship, the client that posts them, and the pace and collector silence that
// every thread's shipping shares. Producers offer through PushToWriteLogChan,
// the thread's WriteLogProcess ships (shipping/write_log.h); all on the
// thread's loop, but for `waiting`, `pace` and `silence`.
struct Shipping {
  explicit Shipping(boost::asio::any_io_executor executor);
  ~Shipping();
  Shipping(const Shipping&) = delete;
  Shipping& operator=(const Shipping&) = delete;

  // Creates the queue, bounded by this thread's part (ShipQueueBound) when
  // `threads` threads ship; their requests in flight share a bound the same way.
  void Open(std::size_t threads);
  // Takes `first`'s pace and collector silence, which hold for the process.
  void ShareWith(const Shipping& first);

  const boost::asio::any_io_executor executor;
  std::size_t threads = 1;
  std::shared_ptr<platform::http::Client> client;  // shared by every shipment
  std::shared_ptr<ShipPace> pace = std::make_shared<ShipPace>();
  // Whether the collector answers.
  std::shared_ptr<CollectorSilence> silence = std::make_shared<CollectorSilence>();
  // Records waiting to ship, bounded; a full queue drops what is offered.
  std::unique_ptr<ShipQueue> queue;
  // Records in the queue, readable from any thread.
  platform::OwnedCount waiting;
  // The collector address and environment of the latest request, for the record.
  std::string collector_url;
  std::string env;
};

// Why the CA certificates of "VORKA_COLLECTOR_TLS_CA", which verify an https
// collector, cannot be used (naming the file); none when they can or the
// variable is unset (the system's trust store). Read once, for every thread.
platform::Error CollectorTlsError();

}  // namespace core
