#pragma once

#include <string>
#include <vector>

#include "platform/metrics/registry.h"
#include "platform/redis/command_durations.h"

namespace core {

// The service's own counters, made once in the process registry. Their names
// and meanings are listed in docs/operations.md; the store clients, subscriptions,
// work limits, shipping and the log writer are read when the text is rendered
// (runtime/readouts.h).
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
  // Records in requests answered with 2xx, and in those that failed or got
  // another answer: a batch counts each of its records.
  Counter& records_shipped;
  Counter& records_lost;
  // Computations that found too little history to make a sample (a young or
  // gappy series), apart from those that failed.
  Counter& moving_averages_shortfall;
  Counter& rsi_shortfall;

  using Histogram = platform::metrics::Histogram;
  // From the fan-out taking a candle to the end of its store write.
  Histogram& candle_store_duration;
  // Each request to the collector, however it ended.
  Histogram& collector_request_duration;
  // How late each moving-average and RSI computation starts against its schedule.
  Histogram& indicator_lateness;

  Counter& CollectorRequest(int status);
};

ServiceMetrics& Metrics();

// The bounds of every latency histogram, in seconds: from a tenth of a
// millisecond, below a local store's round trip, to the time limits' 10 s and beyond.
extern const std::vector<double> kLatencyBuckets;

// The local store's command durations, by command, for its clients' options.
const platform::redis::CommandDurations& LocalStoreCommandDurations();

// Messages received on `channel`, one counter per subscribed channel.
platform::metrics::Counter& MessagesReceived(const std::string& channel);

// Records of `tag` dropped because their thread's shipping queue was full.
platform::metrics::Counter& ShipmentsDropped(const std::string& tag);

}  // namespace core
