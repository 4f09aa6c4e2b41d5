#include "platform/metrics/registry.h"

#include <stdexcept>

namespace platform::metrics {

namespace {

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

}  // namespace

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

Registry::Series& Registry::Find(std::string_view name, std::string_view help, Type type,
                                 const Labels& labels) {
  auto it = families_.find(name);
  if (it == families_.end()) {
    it = families_.emplace(std::string(name), Family{type, std::string(help), {}}).first;
  } else if (it->second.type != type) {
    throw std::logic_error("metric " + std::string(name) + " registered with two types");
  }
  const std::string rendered = RenderLabels(labels);
  for (Series& s : it->second.series) {
    if (s.labels == rendered) return s;
  }
  Series& added = it->second.series.emplace_back();
  added.labels = rendered;
  return added;
}

Counter& Registry::GetCounter(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lock(mu_);
  Series& s = Find(name, help, Type::Counter, labels);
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

std::string Registry::Render() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& [name, family] : families_) {
    out += "# HELP " + name + ' ';
    AppendEscaped(out, family.help, true);
    out += "\n# TYPE " + name + (family.type == Type::Counter ? " counter\n" : " gauge\n");
    for (const Series& s : family.series) {
      const std::string value = s.read      ? std::to_string(s.read())
                                : s.counter ? std::to_string(s.counter->Value())
                                            : std::to_string(s.gauge->Value());
      out += name + s.labels + ' ' + value + '\n';
    }
  }
  return out;
}

Registry& Default() {
  static Registry registry;
  return registry;
}

}  // namespace platform::metrics
