#include "platform/metrics/registry.h"

#include <gtest/gtest.h>

namespace platform::metrics {
namespace {

TEST(MetricsRegistryTest, RendersTheTextExpositionFormat) {
  Registry registry;
  Counter& candles = registry.GetCounter("vorka_candles_stored_total", "Candles stored.");
  Counter& ticker = registry.GetCounter("vorka_messages_received_total", "Messages by channel.",
                                        {{"channel", "tickerInfo|publish"}});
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
  registry.GetCounter("vorka_x_total", "x");
  EXPECT_THROW(registry.GetGauge("vorka_x_total", "x"), std::logic_error);
}

}  // namespace
}  // namespace platform::metrics
