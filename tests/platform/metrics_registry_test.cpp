/*
 * Builds registries of counters, gauges and histograms, changes them through the references the
 * registry hands out, and compares the whole rendered text with an exact expected string. Names
 * come out in sorted order, while series sharing a name keep the order in which they were first
 * asked for. Calls that conflict with an earlier registration or pass unordered bounds must throw,
 * and a histogram used without a registry is filled from several threads at once.
 */
#include "platform/metrics/registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace platform::metrics {
namespace {

TEST(MetricsRegistryTest, RendersTheTextExpositionFormat) {
  Registry registry;
  // This reference is used only after further metrics are registered, so registering more must not
  // move or replace the ones already handed out.
  Counter& candles = registry.GetCounter("vorka_candles_stored_total", "Candles stored.");
  Counter& ticker = registry.GetCounter("vorka_messages_received_total", "Messages by channel.",
                                        {{"channel", "tickerInfo|publish"}});
  // A second series under an existing name: the first help text stays and "ignored" never shows.
  // The label value holds a quote, a backslash and a newline, which must each come out escaped to
  // keep the sample on one line.
  Counter& odd =
      registry.GetCounter("vorka_messages_received_total", "ignored", {{"channel", "a\"b\\c\nd"}});
  Gauge& waiting = registry.GetGauge("vorka_shipments_waiting", "Records waiting.\nTo ship.");
  registry.AddGaugeFunction("vorka_tasks_in_flight", "Tasks.", {{"kind", "candle"}},
                            [] { return std::int64_t{-3}; });
  candles.Add(5);
  ticker.Add();
  odd.Add(2);
  waiting.Set(7);
  waiting.Add(-2);
  // The same name and labels give back the same counter.
  registry.GetCounter("vorka_candles_stored_total", "").Add();

  EXPECT_EQ(registry.Render(),
            "# HELP vorka_candles_stored_total Candles stored.\n"
            "# TYPE vorka_candles_stored_total counter\n"
            "vorka_candles_stored_total 6\n"
            "# HELP vorka_messages_received_total Messages by channel.\n"
            "# TYPE vorka_messages_received_total counter\n"
            "vorka_messages_received_total{channel=\"tickerInfo|publish\"} 1\n"
            "vorka_messages_received_total{channel=\"a\\\"b\\\\c\\nd\"} 2\n"
            "# HELP vorka_shipments_waiting Records waiting.\\nTo ship.\n"
            "# TYPE vorka_shipments_waiting gauge\n"
            "vorka_shipments_waiting 5\n"
            "# HELP vorka_tasks_in_flight Tasks.\n"
            "# TYPE vorka_tasks_in_flight gauge\n"
            "vorka_tasks_in_flight{kind=\"candle\"} -3\n");
}

TEST(MetricsRegistryTest, ANameKeepsItsType) {
  Registry registry;
  // Name, help and absent labels match the call below, so the differing type alone causes the
  // throw.
  registry.GetCounter("vorka_x_total", "x");
  EXPECT_THROW(registry.GetGauge("vorka_x_total", "x"), std::logic_error);
}

// Buckets are cumulative, each with its bound as "le" after the series'
// labels; an observation on a bound falls into that bound's bucket.
TEST(MetricsRegistryTest, RendersHistogramsAndFractionalValues) {
  Registry registry;
  Histogram& set =
      registry.GetHistogram("vorka_x_seconds", "Durations.", {0.001, 0.5, 2}, {{"command", "SET"}});
  // With the 250 ms added below, the 0.5 bucket counts 0.0009765625, 0.25 and 0.5, giving 3; 0.75
  // makes 4 at bound 2, and 3.0 shows only under +Inf, giving 5. All five are exact in binary, so
  // the sum prints without rounding noise.
  for (double seconds : {0.0009765625, 0.5, 0.75, 3.0}) set.Observe(seconds);
  // Never observed, yet it must render every bucket, sum and count as 0. It follows SET because it
  // was created later, and its empty help does not replace "Durations.".
  registry.GetHistogram("vorka_x_seconds", "", {0.001, 0.5, 2}, {{"command", "GET"}});
  // The same name and labels give back the same histogram.
  registry.GetHistogram("vorka_x_seconds", "", {0.001, 0.5, 2}, {{"command", "SET"}})
      .Observe(std::chrono::milliseconds(250));
  // Registered late but rendered first, since names are sorted.
  registry.AddRealCounterFunction("process_cpu_seconds_total", "CPU.", {}, [] { return 1.25; });
  registry.AddRealGaugeFunction("vorka_y", "Y.", {}, [] { return 3e9; });

  EXPECT_EQ(registry.Render(),
            "# HELP process_cpu_seconds_total CPU.\n"
            "# TYPE process_cpu_seconds_total counter\n"
            "process_cpu_seconds_total 1.25\n"
            "# HELP vorka_x_seconds Durations.\n"
            "# TYPE vorka_x_seconds histogram\n"
            "vorka_x_seconds_bucket{command=\"SET\",le=\"0.001\"} 1\n"
            "vorka_x_seconds_bucket{command=\"SET\",le=\"0.5\"} 3\n"
            "vorka_x_seconds_bucket{command=\"SET\",le=\"2\"} 4\n"
            "vorka_x_seconds_bucket{command=\"SET\",le=\"+Inf\"} 5\n"
            "vorka_x_seconds_sum{command=\"SET\"} 4.5009765625\n"
            "vorka_x_seconds_count{command=\"SET\"} 5\n"
            "vorka_x_seconds_bucket{command=\"GET\",le=\"0.001\"} 0\n"
            "vorka_x_seconds_bucket{command=\"GET\",le=\"0.5\"} 0\n"
            "vorka_x_seconds_bucket{command=\"GET\",le=\"2\"} 0\n"
            "vorka_x_seconds_bucket{command=\"GET\",le=\"+Inf\"} 0\n"
            "vorka_x_seconds_sum{command=\"GET\"} 0\n"
            "vorka_x_seconds_count{command=\"GET\"} 0\n"
            "# HELP vorka_y Y.\n"
            "# TYPE vorka_y gauge\n"
            "vorka_y 3000000000\n");
  // Bounds must ascend; 0.5 after 1 is refused.
  EXPECT_THROW(registry.GetHistogram("vorka_z_seconds", "", {1, 0.5}), std::logic_error);
}

TEST(MetricsRegistryTest, HistogramObservationsFromManyThreadsAreAllCounted) {
  Histogram histogram({0.5});
  constexpr int kThreads = 4;
  constexpr int kEach = 20'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The histogram is shared by reference with no lock around it, while t is copied because the
    // loop goes on changing it.
    threads.emplace_back([&histogram, t] {
      for (int i = 0; i < kEach; ++i) histogram.Observe(t % 2 == 0 ? 0.25 : 1.0);
    });
  }
  // Joining first ensures that Read sees every observation.
  for (auto& thread : threads) thread.join();
  const Histogram::Totals totals = histogram.Read();
  // Threads 0 and 2 observe 0.25, giving 40000 within bound 0.5; the 1.0s of threads 1 and 3 raise
  // only the last, unbounded bucket, to 80000.
  EXPECT_EQ(totals.cumulative, (std::vector<std::uint64_t>{2 * kEach, kThreads * kEach}));
  // 10000 + 40000 = 50000. Each partial sum is a multiple of 0.25 and so exact, whatever order the
  // threads add in.
  EXPECT_DOUBLE_EQ(totals.sum, 2 * kEach * 0.25 + 2 * kEach * 1.0);
}

}  // namespace
}  // namespace platform::metrics
