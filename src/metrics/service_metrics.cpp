#include "metrics/service_metrics.h"

#include <string>
#include <vector>

#include "runtime/core.h"
#include "settings/env.h"
#include "runtime/shards.h"
#include "shipping/write_log.h"
#include "platform/log/log.h"
#include "platform/metrics/process_metrics.h"
#include "platform/redis/client.h"
#include "platform/spawn.h"

namespace core {

namespace {

using platform::metrics::Counter;
using platform::metrics::Default;
using platform::metrics::Histogram;

Counter& Payloads(const char* reason) {
  return Default().GetCounter("vorka_payloads_refused_total",
                              "Upstream payloads refused, by reason.", {{"reason", reason}});
}

Counter& Made(const char* name, const char* help, const char* result) {
  return Default().GetCounter(name, help, {{"result", result}});
}

Counter& Requests(const char* status_class) {
  return Default().GetCounter("vorka_collector_requests_total",
                              "Requests to the log collector, by response status class.",
                              {{"class", status_class}});
}

Counter& ShipRecords(const char* result) {
  return Default().GetCounter("vorka_ship_records_total",
                              "Records in requests to the log collector, by outcome: shipped "
                              "(a 2xx answer) or lost.",
                              {{"result", result}});
}

Histogram& Latency(const char* name, const char* help) {
  return Default().GetHistogram(name, help, kLatencyBuckets);
}

// The process's caps, as gauges: those on records in process and the shipping bounds.
void RegisterCaps(const Core& first) {
  auto& r = Default();
  const auto cap = [&r](const char* name, std::uint64_t value) {
    r.AddGaugeFunction("vorka_cap", "The process's caps: records in process and shipping bounds.",
                       {{"name", name}}, [value] { return static_cast<std::int64_t>(value); });
  };
  cap("candles_in_process", first.Caps.candles);
  cap("moving_averages_in_process", first.Caps.maxes);
  cap("tickers_in_process", first.Caps.tickers);
  // The process totals: the part of a single thread.
  cap("ship_queue_records", ShipQueueBound(1));
  cap("ship_in_flight", ShipInFlightBound(1));
}

void RegisterBuildInfo() {
  std::string commit = GetEnv("gitCommitID");
  if (commit.empty()) commit = "unknown";
  Default().AddGaugeFunction("vorka_build_info", "1, labelled with the build's version and commit.",
                             {{"version", VORKA_VERSION}, {"commit", commit}},
                             [] { return std::int64_t{1}; });
}

}  // namespace

const std::vector<double> kLatencyBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                             0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                             1,      2.5,     5,      10,    30};

const platform::redis::CommandDurations& LocalStoreCommandDurations() {
  // The commands this service sends; anything else counts as "other".
  static const platform::redis::CommandDurations durations(
      Default(), "vorka_store_command_duration_seconds",
      "Local store commands from being queued to their outcome, by command.", kLatencyBuckets,
      {{"store", "local"}},
      {"DEL", "EXISTS", "EXPIRE", "GET", "GETSET", "MGET", "MSET", "PING", "SET", "ZADD",
       "ZREMRANGEBYSCORE", "ZREVRANGEBYSCORE"});
  return durations;
}

Counter& ServiceMetrics::CollectorRequest(int status) {
  if (status >= 200 && status < 300) return collector_2xx;
  if (status >= 300 && status < 400) return collector_3xx;
  if (status >= 400 && status < 500) return collector_4xx;
  if (status >= 500 && status < 600) return collector_5xx;
  return collector_no_response;
}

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

Counter& MessagesReceived(const std::string& channel) {
  return Default().GetCounter("vorka_messages_received_total",
                              "Messages received from the upstream store, by channel.",
                              {{"channel", channel}});
}

void RegisterChannelReadouts(const std::string& channel) {
  auto& r = Default();
  // The subscription replaces these readers with its own once it is made.
  const auto zero = [] { return std::int64_t{0}; };
  MessagesReceived(channel);
  r.AddCounterFunction("vorka_store_connections_total",
                       "Connections made to a store (the first one included).",
                       {{"store", "upstream"}, {"channel", channel}}, zero);
  r.AddCounterFunction("vorka_subscriptions_lost_total",
                       "Upstream subscriptions lost after they were made.", {{"channel", channel}},
                       zero);
  r.AddCounterFunction("vorka_messages_dropped_total",
                       "Upstream messages read and dropped because the subscription's backlog "
                       "was full, or left in it at the stop.",
                       {{"channel", channel}}, zero);
  r.AddGaugeFunction("vorka_subscription_up", "1 while the upstream channel is subscribed.",
                     {{"channel", channel}}, zero);
}

Counter& ShipmentsDropped(const std::string& tag) {
  return Default().GetCounter("vorka_shipments_dropped_total",
                              "Records dropped because their shipping queue was full, by tag.",
                              {{"tag", tag}});
}

void RegisterReadouts(const Shards& shards) {
  auto& r = Default();
  // Every counter is there from the start, at 0.
  (void)Metrics();
  (void)LocalStoreCommandDurations();
  RegisterCaps(shards.first());
  RegisterBuildInfo();
  platform::metrics::RegisterProcessMetrics(r);
  // Each value is summed over the shards. Rendering runs on the first shard's
  // loop; what another shard keeps is an atomic count (or a client that
  // lives as long as the process).
  std::vector<Core*> cores;
  for (std::size_t i = 0; i < shards.size(); ++i) cores.push_back(&shards[i]);
  const auto sum = [cores](auto read) {
    return [cores, read]() -> std::int64_t {
      std::int64_t total = 0;
      for (Core* core : cores) total += static_cast<std::int64_t>(read(*core));
      return total;
    };
  };
  using Stats = platform::redis::Client::Stats;
  const auto stat = [&](std::uint64_t Stats::*field) {
    return sum([field](const Core& core) -> std::uint64_t {
      return core.RedisLocalCli ? core.RedisLocalCli->stats().*field : 0;
    });
  };
  const platform::metrics::Labels store{{"store", "local"}};
  r.AddCounterFunction("vorka_store_commands_total", "Commands sent to a store.", store,
                       stat(&Stats::commands));
  r.AddCounterFunction("vorka_store_errors_total",
                       "Store commands that failed, timed out or were refused.", store,
                       stat(&Stats::failures));
  r.AddCounterFunction("vorka_store_connections_total",
                       "Connections made to a store (the first one included).", store,
                       stat(&Stats::connections));

  const auto in_process = [&](const char* kind, std::unique_ptr<platform::WorkLimit> Core::*limit) {
    r.AddGaugeFunction("vorka_records_in_process", "Upstream records taken and not yet done.",
                       {{"kind", kind}}, sum([limit](const Core& core) -> std::size_t {
                         return (core.*limit) ? (core.*limit)->in_process() : 0;
                       }));
  };
  in_process("candle", &Core::CandlesInProcess);
  in_process("moving_average", &Core::MaXsInProcess);
  in_process("ticker", &Core::TickersInProcess);
  r.AddGaugeFunction("vorka_records_routed_waiting",
                     "Upstream records routed to a shard and not yet taken by it.", {},
                     sum([](const Core& core) { return core.InInboxes.load(); }));
  const auto threads = static_cast<std::int64_t>(shards.size());
  r.AddGaugeFunction("vorka_threads", "Event-loop threads, each the shard of its instruments.", {},
                     [threads] { return threads; });
  r.AddGaugeFunction("vorka_tasks_in_flight", "Tasks started and not yet ended.", {},
                     [] { return static_cast<std::int64_t>(platform::TasksInFlight()); });
  r.AddGaugeFunction("vorka_shipments_waiting", "Records taken for shipping and not yet sent.", {},
                     sum([](const Core& core) { return core.ShipmentsWaiting.value(); }));
  r.AddCounterFunction("vorka_log_lines_written_total", "Log lines written.", {},
                       [] { return static_cast<std::int64_t>(platform::log::LinesWritten()); });
  r.AddGaugeFunction("vorka_log_lines_waiting", "Log lines waiting for the writer.", {},
                     [] { return static_cast<std::int64_t>(platform::log::LinesWaiting()); });
  r.AddCounterFunction(
      "vorka_log_lines_dropped_total",
      "Log lines dropped: no room while the log could not be written, or a failed write.", {},
      [] { return static_cast<std::int64_t>(platform::log::LinesDropped()); });
}

}  // namespace core
