#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::metrics {

// A value that only grows. Updates are relaxed atomics: counting must cost no
// more than an increment on any thread.
class Counter {
 public:
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void Add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Observations counted by fixed upper bounds, with their sum: a latency's
// distribution, from which quantiles are estimated. Each bucket is a relaxed
// atomic, so an observation from any thread costs a short scan of the bounds
// and two atomic additions.
class Histogram {
 public:
  // `bounds`: the buckets' upper bounds, ascending; a last one, +Inf, is implied.
  explicit Histogram(std::vector<double> bounds);

  void Observe(double value);
  void Observe(std::chrono::steady_clock::duration elapsed) {
    Observe(std::chrono::duration<double>(elapsed).count());
  }

  struct Totals {
    std::vector<std::uint64_t> cumulative;  // at or below each bound, then all of them
    double sum = 0;
  };
  // The count is the last cumulative entry, so it always agrees with the
  // buckets; the sum may lag an observation made meanwhile.
  Totals Read() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, +Inf last
  std::atomic<double> sum_{0};
};

// One label set, e.g. {{"channel", "allCandles|publish"}}, in the order given.
using Labels = std::vector<std::pair<std::string, std::string>>;

// The metrics of the process, rendered in Prometheus's text exposition
// format. Counters and gauges live as long as the registry and their
// references stay valid, so call sites look them up once and keep them.
class Registry {
 public:
  // The counter `name` (which should end in "_total") with `labels`, made on
  // first use. `help` is taken from the first call for a name.
  Counter& GetCounter(std::string_view name, std::string_view help, const Labels& labels = {});
  Gauge& GetGauge(std::string_view name, std::string_view help, const Labels& labels = {});
  // A gauge or counter read when rendered, for values another part already
  // keeps. A later call for the same name and labels replaces the reader.
  void AddGaugeFunction(std::string_view name, std::string_view help, const Labels& labels,
                        std::function<std::int64_t()> read);
  void AddCounterFunction(std::string_view name, std::string_view help, const Labels& labels,
                          std::function<std::int64_t()> read);
  // The same for a value with a fraction (seconds, say).
  void AddRealGaugeFunction(std::string_view name, std::string_view help, const Labels& labels,
                            std::function<double()> read);
  void AddRealCounterFunction(std::string_view name, std::string_view help, const Labels& labels,
                              std::function<double()> read);
  // The histogram `name` with `labels`, made on first use with `bounds`.
  Histogram& GetHistogram(std::string_view name, std::string_view help,
                          const std::vector<double>& bounds, const Labels& labels = {});

  std::string Render() const;

 private:
  enum class Type { Counter, Gauge, Histogram };
  struct Series {
    Labels label_list;   // as given, for the bucket lines' labels
    std::string labels;  // rendered: {a="b",c="d"} or empty
    Counter* counter = nullptr;
    Gauge* gauge = nullptr;
    Histogram* histogram = nullptr;
    std::function<std::int64_t()> read;
    std::function<double()> read_real;
  };
  struct Family {
    Type type;
    std::string help;
    std::vector<Series> series;
  };
  Series& Find(std::string_view name, std::string_view help, Type type, const Labels& labels);

  mutable std::mutex mu_;
  std::map<std::string, Family, std::less<>> families_;
  std::deque<Counter> counters_;  // a deque keeps references valid as it grows
  std::deque<Gauge> gauges_;
  std::deque<Histogram> histograms_;
};

// The registry of this process.
Registry& Default();

// The label text `{a="b"}` with backslash, quote and newline escaped.
std::string RenderLabels(const Labels& labels);

}  // namespace platform::metrics
