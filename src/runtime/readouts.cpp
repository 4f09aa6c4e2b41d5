/*
 * Registers the process's metrics with the default registry, mostly as functions that read a count
 * kept elsewhere at the time of rendering. Channel readouts start as readers that return 0, so
 * their series exist before a subscription does. The process readouts take what each shard keeps
 * and add it up, while caps, build and thread count are fixed at registration. The work queues
 * must have been created first, because the caps are copied then and would still be 0. The summing
 * functions keep plain pointers to the cores, so the shards must outlive any rendering.
 */
#include "runtime/readouts.h"

#include <cstdint>
#include <string>
#include <vector>

#include "metrics/service_metrics.h"
#include "platform/log/log.h"
#include "platform/metrics/process_metrics.h"
#include "platform/metrics/registry.h"
#include "platform/redis/client.h"
#include "platform/spawn.h"
#include "runtime/core.h"
#include "runtime/shards.h"
#include "settings/env.h"
#include "shipping/write_log.h"

namespace core {
namespace {

using platform::metrics::Default;

// The process's caps, as gauges: those on records in process and the shipping bounds.
void RegisterCaps(const Core& first) {
  auto& r = Default();
  // The value is captured by copy, so the gauge keeps the figure from registration and needs
  // nothing of the shard later.
  const auto cap = [&r](const char* name, std::uint64_t value) {
    r.AddGaugeFunction("vorka_cap", "The process's caps: records in process and shipping bounds.",
                       {{"name", name}}, [value] { return static_cast<std::int64_t>(value); });
  };
  // One shard's figures are enough, because Create stores the undivided cap in each shard. With a
  // cap of 10000 and three shards, each limit gets (10000 + 2) / 3 = 3334 while caps.candles stays
  // 10000; a sum over the shards would report 30000.
  const Queues::RecordCaps& caps = first.queues().caps;
  cap("candles_in_process", caps.candles);
  cap("moving_averages_in_process", caps.maxes);
  cap("tickers_in_process", caps.tickers);
  // The process totals: the part of a single thread.
  cap("ship_queue_records", ShipQueueBound(1));
  cap("ship_in_flight", ShipInFlightBound(1));
}

void RegisterBuildInfo() {
  std::string commit = GetEnv("gitCommitID");
  // Gives the label a readable value when the variable yields no text.
  if (commit.empty()) commit = "unknown";
  Default().AddGaugeFunction("vorka_build_info", "1, labelled with the build's version and commit.",
                             {{"version", VORKA_VERSION}, {"commit", commit}},
                             [] { return std::int64_t{1}; });
}

}  // namespace

void RegisterChannelReadouts(const std::string& channel) {
  auto& r = Default();
  // The subscription replaces these readers with its own once it is made.
  const auto zero = [] { return std::int64_t{0}; };
  // The returned counter is not needed here; the call is made so that the channel's counter exists
  // before its first message.
  MessagesReceived(channel);
  // The local store uses the same metric name in RegisterReadouts; the store and channel labels
  // keep the series apart.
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
  // The addresses stay valid after this function returns, since each Core sits in a Shard of its
  // own on the heap.
  for (std::size_t i = 0; i < shards.size(); ++i) cores.push_back(&shards[i]);
  // Turns a reader of one core into a reader of the whole process: with three shards at 2, 0 and 5
  // it returns 7. Both lambdas copy the vector, because the registry calls the result long after
  // the local one is gone.
  const auto sum = [cores](auto read) {
    return [cores, read]() -> std::int64_t {
      std::int64_t total = 0;
      for (Core* core : cores) total += static_cast<std::int64_t>(read(*core));
      return total;
    };
  };
  using Stats = platform::redis::Client::Stats;
  // Picks one statistic by member pointer, so commands, failures and connections share this code.
  // The inner lambda copies the pointer; a reference to the parameter would dangle by the time of
  // rendering.
  const auto stat = [&](std::uint64_t Stats::*field) {
    return sum([field](const Core& core) -> std::uint64_t {
      // The client is looked up at each rendering, so one made after registration is counted from
      // then on, and a shard without one adds 0.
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

  // The lane is a generic parameter because the three lanes have different types, one per record
  // type.
  const auto in_process = [&](const char* kind, auto lane) {
    r.AddGaugeFunction("vorka_records_in_process", "Upstream records taken and not yet done.",
                       {{"kind", kind}}, sum([lane](const Core& core) -> std::size_t {
                         const auto& limit = (core.queues().*lane).in_process;
                         // The limit is null until Create has run; such a shard counts as 0.
                         return limit ? limit->in_process() : 0;
                       }));
  };
  in_process("candle", &Queues::candles);
  in_process("moving_average", &Queues::moving_averages);
  in_process("ticker", &Queues::tickers);
  // The count is atomic because this read runs on the first shard's loop while other threads may
  // change it.
  r.AddGaugeFunction("vorka_records_routed_waiting",
                     "Upstream records routed to a shard and not yet taken by it.", {},
                     sum([](const Core& core) { return core.queues().in_inboxes.load(); }));
  // Includes a first thread that only routes: three threads read as 3, although two of them handle
  // instruments.
  const auto threads = static_cast<std::int64_t>(shards.size());
  r.AddGaugeFunction("vorka_threads", "Event-loop threads, each the shard of its instruments.", {},
                     [threads] { return threads; });
  // Read once and not through sum: the task and log counts come from functions that take no shard,
  // so summing would count them once per shard.
  r.AddGaugeFunction("vorka_tasks_in_flight", "Tasks started and not yet ended.", {},
                     [] { return static_cast<std::int64_t>(platform::TasksInFlight()); });
  r.AddGaugeFunction("vorka_shipments_waiting", "Records taken for shipping and not yet sent.", {},
                     sum([](const Core& core) { return core.shipping().waiting.value(); }));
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
