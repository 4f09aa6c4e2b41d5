/*
 * Creates the service's counters and histograms in the default registry and hands out references
 * to them. The fixed set is built once, on the first call of Metrics(), and the same struct is
 * returned from then on. Series whose label is known only at run time, a channel or a tag, are
 * looked up by name and label on each call instead. Small helpers hold the name and help text that
 * several series share, and all the histograms use one list of bucket bounds.
 */
#include "metrics/service_metrics.h"

#include <string>
#include <vector>

namespace core {

namespace {

using platform::metrics::Counter;
using platform::metrics::Default;
using platform::metrics::Histogram;

// One metric name with a series for each reason. The reason ends up as a label value, so it should
// come from a small fixed set, as the three literals in Metrics() do.
Counter& Payloads(const char* reason) {
  return Default().GetCounter("vorka_payloads_refused_total",
                              "Upstream payloads refused, by reason.", {{"reason", reason}});
}

// For metrics split by result. Calls that share a name differ only in `result`, and repeat the
// same help text because it describes the metric as a whole.
Counter& Made(const char* name, const char* help, const char* result) {
  return Default().GetCounter(name, help, {{"result", result}});
}

// The class is "2xx" to "5xx", or "none" for what CollectorRequest cannot place in one of those.
Counter& Requests(const char* status_class) {
  return Default().GetCounter("vorka_collector_requests_total",
                              "Requests to the log collector, by response status class.",
                              {{"class", status_class}});
}

// Counts records, while Requests counts the requests that carry them, so the two totals are not
// comparable one to one.
Counter& ShipRecords(const char* result) {
  return Default().GetCounter("vorka_ship_records_total",
                              "Records in requests to the log collector, by outcome: shipped "
                              "(a 2xx answer) or lost.",
                              {{"result", result}});
}

// Observations must be in seconds, to fit both the metric names and the shared bounds.
Histogram& Latency(const char* name, const char* help) {
  return Default().GetHistogram(name, help, kLatencyBuckets);
}

}  // namespace

const std::vector<double> kLatencyBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                             0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                             1,      2.5,     5,      10,    30};

// The object is built on the first call, and C++ makes that initialisation happen once even when
// several threads arrive together. Later calls return the same object.
const platform::redis::CommandDurations& LocalStoreCommandDurations() {
  // The commands this service sends; anything else counts as "other".
  static const platform::redis::CommandDurations durations(
      Default(), "vorka_store_command_duration_seconds",
      "Local store commands from being queued to their outcome, by command.", kLatencyBuckets,
      {{"store", "local"}},
      {"DEL", "EXISTS", "EXPIRE", "GET", "GETEX", "GETSET", "MGET", "MSET", "PING", "SET", "ZADD",
       "ZREMRANGEBYSCORE", "ZREVRANGEBYSCORE"});
  return durations;
}

// Picks the counter for a response status without adding to it; that is left to the caller. The
// ranges are half open and do not overlap: 204 gives 2xx, 299 still 2xx, and 300 gives 3xx.
// Whatever lies outside 200 to 599, such as 0 or 101, goes to collector_no_response.
Counter& ServiceMetrics::CollectorRequest(int status) {
  if (status >= 200 && status < 300) return collector_2xx;
  if (status >= 300 && status < 400) return collector_3xx;
  if (status >= 400 && status < 500) return collector_4xx;
  if (status >= 500 && status < 600) return collector_5xx;
  return collector_no_response;
}

// The first call sets up the whole set, so these series do not wait for their first event.
// Designated initialisers must follow the order in which the struct declares its fields, so a new
// field goes at the same place in both. That is why the two "shortfall" series stand apart from
// "made" and "failed", though they belong to the same metrics.
ServiceMetrics& Metrics() {
  static ServiceMetrics metrics{
      .candles_stored =
          Default().GetCounter("vorka_candles_stored_total", "Candles written to the local store."),
      .candles_lost = Default().GetCounter("vorka_candles_lost_total",
                                           "Candles whose write the local store failed (logged)."),
      .candles_refused = Default().GetCounter(
          "vorka_candles_refused_total",
          "Candles refused before storing: bad price, volume or data, or not encodable."),
      .payloads_too_large = Payloads("too_large"),
      .payloads_undecodable = Payloads("undecodable"),
      .payloads_bad_key = Payloads("bad_key"),
      .moving_averages_made =
          Made("vorka_moving_averages_total", "Moving-average computations, by result.", "made"),
      .moving_averages_failed =
          Made("vorka_moving_averages_total", "Moving-average computations, by result.", "failed"),
      .rsi_made = Made("vorka_rsi_total", "RSI computations, by result.", "made"),
      .rsi_failed = Made("vorka_rsi_total", "RSI computations, by result.", "failed"),
      .soft_candles_made =
          Default().GetCounter("vorka_soft_candles_total", "Soft candles made and handed on."),
      .records_other_instance = Default().GetCounter(
          "vorka_records_other_instance_total",
          "Upstream records left to another instance of a split feed (VORKA_SHARD)."),
      .shipments_sent = Default().GetCounter("vorka_shipments_sent_total",
                                             "Shipping requests answered by the collector."),
      .shipments_failed = Default().GetCounter("vorka_shipments_failed_total",
                                               "Shipping requests that got no answer (time limit, "
                                               "refused connection...)."),
      .collector_2xx = Requests("2xx"),
      .collector_3xx = Requests("3xx"),
      .collector_4xx = Requests("4xx"),
      .collector_5xx = Requests("5xx"),
      .collector_no_response = Requests("none"),
      .records_shipped = ShipRecords("shipped"),
      .records_lost = ShipRecords("lost"),
      .moving_averages_shortfall = Made("vorka_moving_averages_total",
                                        "Moving-average computations, by result.", "shortfall"),
      .rsi_shortfall = Made("vorka_rsi_total", "RSI computations, by result.", "shortfall"),
      .candle_store_duration =
          Latency("vorka_candle_store_duration_seconds",
                  "From the fan-out taking a candle to the end of its store write."),
      .collector_request_duration = Latency("vorka_collector_request_duration_seconds",
                                            "Requests to the log collector, however they ended."),
      .indicator_lateness =
          Latency("vorka_indicator_lateness_seconds",
                  "How late moving-average and RSI computations start against their schedule."),
  };
  return metrics;
}

// Each distinct channel name makes a series of its own, so pass names from a bounded set and not
// text taken from messages.
Counter& MessagesReceived(const std::string& channel) {
  return Default().GetCounter("vorka_messages_received_total",
                              "Messages received from the upstream store, by channel.",
                              {{"channel", channel}});
}

// The tag separates the shipping queues, so a drop can be traced to the queue that was full.
Counter& ShipmentsDropped(const std::string& tag) {
  return Default().GetCounter("vorka_shipments_dropped_total",
                              "Records dropped because their shipping queue was full, by tag.",
                              {{"tag", tag}});
}

}  // namespace core
