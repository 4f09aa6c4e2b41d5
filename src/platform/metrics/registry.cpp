/*
 * Keeps metric families by name, each with one type, one help text and a list of label sets, and
 * renders them all as text. Registration calls lock the registry and go through one shared lookup,
 * which finds or creates the series. They then attach either a stored metric or a reader callback
 * to it. Updates to counters, gauges and histograms go straight to atomics without that lock,
 * while rendering takes it and reads the current values.
 */
#include "platform/metrics/registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace platform::metrics {

namespace {

// Quotes are escaped only in label values, where a bare one would end the value; help text is not
// quoted, so `say "hi"` passes through unchanged there.
void AppendEscaped(std::string& out, std::string_view text, bool help) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && !help) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// A sample value as the exposition format writes it: a whole number in
// digits, another in the shortest text that reads back, and NaN and the
// infinities by their names there.
std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  // The range test comes before the cast because converting a double too large for int64 is
  // undefined. So 3.0 gives "3", while 0.25 and 1e300 go to to_chars.
  if (value == std::trunc(value) && std::fabs(value) < kExactIntegers) {
    return std::to_string(static_cast<std::int64_t>(value));
  }
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

}  // namespace

// The slot count reads bounds_, not the moved-from parameter, so bounds_ must stay declared before
// counts_ in the class.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {
  // is_sorted alone accepts equal neighbours, so adjacent_find also rejects a list such as {1, 1,
  // 2}. An empty list passes and leaves just the +Inf bucket.
  if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
      std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end()) {
    throw std::logic_error("histogram bounds must ascend");
  }
}

// With bounds {1, 5}, a value of 1 lands in slot 0, 3 in slot 1 and 7 in slot 2, the extra +Inf
// slot. Slots hold separate counts; Read adds them up.
void Histogram::Observe(double value) {
  // The first bucket whose bound is at or above the value; +Inf past the last.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

// Turns per-bucket counts into running totals: slots {2, 1, 4} become {2, 3, 7}. Summing one pass
// of loads keeps the totals from ever decreasing along the buckets, even while other threads
// observe.
Histogram::Totals Histogram::Read() const {
  Totals totals;
  totals.cumulative.reserve(bounds_.size() + 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    totals.cumulative.push_back(running);
  }
  totals.sum = sum_.load(std::memory_order_relaxed);
  return totals;
}

std::string RenderLabels(const Labels& labels) {
  if (labels.empty()) return "";
  std::string out = "{";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i != 0) out += ',';
    out += labels[i].first;
    out += "=\"";
    AppendEscaped(out, labels[i].second, false);
    out += '"';
  }
  out += '}';
  return out;
}

// Call with mu_ held. The returned reference points into a vector that may reallocate when the
// family gains a series, so use it before unlocking and don't keep it.
Registry::Series& Registry::Find(std::string_view name, std::string_view help, Type type,
                                 const Labels& labels) {
  auto it = families_.find(name);
  if (it == families_.end()) {
    it = families_.emplace(std::string(name), Family{type, std::string(help), {}}).first;
  } else if (it->second.type != type) {
    throw std::logic_error("metric " + std::string(name) + " registered with two types");
  }
  // Series are matched by rendered text, so the same labels in another order make a separate
  // series.
  const std::string rendered = RenderLabels(labels);
  for (Series& s : it->second.series) {
    if (s.labels == rendered) return s;
  }
  Series& added = it->second.series.emplace_back();
  added.label_list = labels;
  added.labels = rendered;
  return added;
}

Counter& Registry::GetCounter(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lock(mu_);
  Series& s = Find(name, help, Type::Counter, labels);
  // A repeated call finds the pointer already set and returns the same counter, so separate call
  // sites add to one value.
  if (!s.counter) s.counter = &counters_.emplace_back();
  return *s.counter;
}

Gauge& Registry::GetGauge(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lock(mu_);
  Series& s = Find(name, help, Type::Gauge, labels);
  if (!s.gauge) s.gauge = &gauges_.emplace_back();
  return *s.gauge;
}

void Registry::AddGaugeFunction(std::string_view name, std::string_view help, const Labels& labels,
                                std::function<std::int64_t()> read) {
  std::lock_guard lock(mu_);
  Find(name, help, Type::Gauge, labels).read = std::move(read);
}

void Registry::AddCounterFunction(std::string_view name, std::string_view help,
                                  const Labels& labels, std::function<std::int64_t()> read) {
  std::lock_guard lock(mu_);
  Find(name, help, Type::Counter, labels).read = std::move(read);
}

void Registry::AddRealGaugeFunction(std::string_view name, std::string_view help,
                                    const Labels& labels, std::function<double()> read) {
  std::lock_guard lock(mu_);
  Find(name, help, Type::Gauge, labels).read_real = std::move(read);
}

void Registry::AddRealCounterFunction(std::string_view name, std::string_view help,
                                      const Labels& labels, std::function<double()> read) {
  std::lock_guard lock(mu_);
  Find(name, help, Type::Counter, labels).read_real = std::move(read);
}

Histogram& Registry::GetHistogram(std::string_view name, std::string_view help,
                                  const std::vector<double>& bounds, const Labels& labels) {
  std::lock_guard lock(mu_);
  Series& s = Find(name, help, Type::Histogram, labels);
  // The bounds matter only when the histogram is created; later calls for the same series get the
  // existing one, whatever bounds they pass.
  if (!s.histogram) s.histogram = &histograms_.emplace_back(bounds);
  return *s.histogram;
}

namespace {

void RenderHistogram(std::string& out, const std::string& name, const Labels& labels,
                     const std::string& rendered, const Histogram& histogram) {
  const Histogram::Totals totals = histogram.Read();
  const auto bucket = [&](const std::string& le, std::uint64_t count) {
    // The le label goes on a copy, after the series' own labels: {a="b"} with bound 0.5 renders as
    // {a="b",le="0.5"}.
    Labels with_le = labels;
    with_le.emplace_back("le", le);
    out += name + "_bucket" + RenderLabels(with_le) + ' ' + std::to_string(count) + '\n';
  };
  for (std::size_t i = 0; i < histogram.bounds().size(); ++i) {
    bucket(FormatValue(histogram.bounds()[i]), totals.cumulative[i]);
  }
  bucket("+Inf", totals.cumulative.back());
  out += name + "_sum" + rendered + ' ' + FormatValue(totals.sum) + '\n';
  // Uses the same snapshot as the +Inf bucket, so the two lines agree within one rendering.
  out += name + "_count" + rendered + ' ' + std::to_string(totals.cumulative.back()) + '\n';
}

}  // namespace

// Families come out in name order, as the map keeps them, and series in the order they were first
// registered. Reader callbacks run with mu_ held, so they must not call back into this registry:
// the mutex is not recursive.
std::string Registry::Render() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& [name, family] : families_) {
    out += "# HELP " + name + ' ';
    AppendEscaped(out, family.help, true);
    const char* type = family.type == Type::Counter ? " counter\n"
                       : family.type == Type::Gauge ? " gauge\n"
                                                    : " histogram\n";
    out += "\n# TYPE " + name + type;
    for (const Series& s : family.series) {
      if (s.histogram) {
        RenderHistogram(out, name, s.label_list, s.labels, *s.histogram);
        continue;
      }
      // Real-valued readers come first, then integer readers, then stored values, so a reader
      // hides a counter or gauge obtained for the same series.
      const std::string value = s.read_real ? FormatValue(s.read_real())
                                : s.read    ? std::to_string(s.read())
                                : s.counter ? std::to_string(s.counter->Value())
                                            : std::to_string(s.gauge->Value());
      out += name + s.labels + ' ' + value + '\n';
    }
  }
  return out;
}

Registry& Default() {
  // Built on the first call; the language makes that initialization happen once even when threads
  // race to it.
  static Registry registry;
  return registry;
}

}  // namespace platform::metrics
