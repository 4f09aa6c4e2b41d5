#pragma once

#include "platform/metrics/registry.h"

namespace core {

class Shards;

// The service's own counters, made once in the process registry. Their names
// and meanings are listed in the README; the store clients, subscriptions,
// work limits, shipping and the log writer are read when the text is rendered
// (RegisterReadouts).
struct ServiceMetrics {
  using Counter = platform::metrics::Counter;
  Counter& candles_stored;
  Counter& candles_lost;
  Counter& candles_refused;
  Counter& payloads_too_large;
  Counter& payloads_undecodable;
  Counter& payloads_bad_key;
  Counter& moving_averages_made;
  Counter& moving_averages_failed;
  Counter& rsi_made;
  Counter& rsi_failed;
  Counter& soft_candles_made;
  // Upstream records of instruments another instance takes ("VORKA_SHARD").
  Counter& records_other_instance;
  Counter& shipments_sent;
  Counter& shipments_failed;
  // Requests to the collector by status class ("2xx"...), and those that got none.
  Counter& collector_2xx;
  Counter& collector_3xx;
  Counter& collector_4xx;
  Counter& collector_5xx;
  Counter& collector_no_response;

  Counter& CollectorRequest(int status);
};

ServiceMetrics& Metrics();

// Messages received on `channel`, one counter per subscribed channel.
platform::metrics::Counter& MessagesReceived(const std::string& channel);

// Records of `tag` dropped because their thread's shipping queue was full.
platform::metrics::Counter& ShipmentsDropped(const std::string& tag);

// Adds the values that other parts keep (store client statistics, each
// subscription's state, the work limits, shipping and log backlogs) to the
// registry, read when rendered, summed over the shards. Call once after every
// shard's work queues exist.
void RegisterReadouts(const Shards& shards);

}  // namespace core
