/*
 * Gives the service its metrics in two ways, both through the registry that Default() returns.
 * Events are counted by the code where they happen, through the counters held in the one object
 * behind Metrics() or, per channel, through MessagesReceived. Figures that other parts already
 * keep, such as store statistics, work limits and log line totals, are not copied:
 * RegisterReadouts hands the registry callbacks that fetch them on demand. Those callbacks outlast
 * the call, so what they capture has to stay valid after it.
 */
#include "core/service_metrics.h"

#include <string>

#include "core/core.h"
#include "platform/log/log.h"
#include "platform/redis/client.h"
#include "platform/spawn.h"

namespace core {

namespace {

using platform::metrics::Counter;
using platform::metrics::Default;

Counter& Payloads(const char* reason) {
  return Default().GetCounter("vorka_payloads_refused_total",
                              "Upstream payloads refused, by reason.", {{"reason", reason}});
}

// Calls that differ only in `result` have to repeat the same name and help, so that "made" and
// "failed" are two series of one metric and can be summed or compared.
Counter& Made(const char* name, const char* help, const char* result) {
  return Default().GetCounter(name, help, {{"result", result}});
}

Counter& Requests(const char* status_class) {
  return Default().GetCounter("vorka_collector_requests_total",
                              "Requests to the log collector, by response status class.",
                              {{"class", status_class}});
}

}  // namespace

// Only picks the counter; counting is left to the caller. A 404 gives collector_4xx, while a value
// outside 200 to 599, such as 0 or 101, falls through to the series labelled "none".
Counter& ServiceMetrics::CollectorRequest(int status) {
  if (status >= 200 && status < 300) return collector_2xx;
  if (status >= 300 && status < 400) return collector_3xx;
  if (status >= 400 && status < 500) return collector_4xx;
  if (status >= 500 && status < 600) return collector_5xx;
  return collector_no_response;
}

// The static is built once, on the first call, even if threads race for it, and that call requests
// the whole set of counters. Designated initializers must follow the declaration order of
// ServiceMetrics, so a new counter goes at the same place in both.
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
  };
  return metrics;
}

// The channel is known only at run time, so the counter is looked up on each call; every distinct
// channel name is a label value of its own.
Counter& MessagesReceived(const std::string& channel) {
  return Default().GetCounter("vorka_messages_received_total",
                              "Messages received from the upstream store, by channel.",
                              {{"channel", channel}});
}

// Call it once RedisLocalCli and the three work limits are set: a client missing now reads as 0
// for good, and a missing limit gets no gauge.
void RegisterReadouts(Core& core) {
  auto& r = Default();
  // Rendering runs on the event loop, the only thread that touches these.
  std::weak_ptr<platform::redis::Client> local = core.RedisLocalCli;
  // Takes a pointer to a Stats member and returns the callback reading it, so one lambda serves
  // three metrics. The weak pointer keeps the callbacks from prolonging the client's life; once it
  // is gone they report 0.
  const auto stat = [local](auto field) {
    return [local, field]() -> std::int64_t {
      auto client = local.lock();
      return client ? static_cast<std::int64_t>(client->stats().*field) : 0;
    };
  };
  using Stats = platform::redis::Client::Stats;
  const platform::metrics::Labels store{{"store", "local"}};
  r.AddCounterFunction("vorka_store_commands_total", "Commands sent to a store.", store,
                       stat(&Stats::commands));
  r.AddCounterFunction("vorka_store_errors_total",
                       "Store commands that failed, timed out or were refused.", store,
                       stat(&Stats::failures));
  r.AddCounterFunction("vorka_store_connections_total",
                       "Connections made to a store (the first one included).", store,
                       stat(&Stats::connections));

  // The callback keeps a copy of the raw pointer, so the limit must live as long as the gauge can
  // be read.
  const auto in_process = [&](const char* kind, platform::WorkLimit* limit) {
    if (!limit) return;
    r.AddGaugeFunction("vorka_records_in_process", "Upstream records taken and not yet done.",
                       {{"kind", kind}},
                       [limit] { return static_cast<std::int64_t>(limit->in_process()); });
  };
  in_process("candle", core.CandlesInProcess.get());
  in_process("moving_average", core.MaXsInProcess.get());
  in_process("ticker", core.TickersInProcess.get());
  r.AddGaugeFunction("vorka_tasks_in_flight", "Tasks started and not yet ended.", {},
                     [] { return static_cast<std::int64_t>(platform::TasksInFlight()); });
  // Holds `core` by reference, so it too must outlive the registered gauge.
  r.AddGaugeFunction("vorka_shipments_waiting", "Records taken for shipping and not yet sent.", {},
                     [&core] { return static_cast<std::int64_t>(core.ShipmentsWaiting); });
  r.AddCounterFunction("vorka_log_lines_written_total", "Log lines written.", {},
                       [] { return static_cast<std::int64_t>(platform::log::LinesWritten()); });
  // A gauge, since the backlog shrinks as well as grows, unlike the running total above.
  r.AddGaugeFunction("vorka_log_lines_waiting", "Log lines waiting for the writer.", {},
                     [] { return static_cast<std::int64_t>(platform::log::LinesWaiting()); });
}

}  // namespace core
