/*
 * Registers one histogram for each listed command and one for the rest at construction, then picks
 * among them by name. For only reads what the constructor stored and scans the list in order, so
 * the first match wins. The stored pointers refer to histograms the registry owns, so the registry
 * must outlive this object.
 */
#include "platform/redis/command_durations.h"

#include <algorithm>
#include <cctype>

namespace platform::redis {
namespace {

metrics::Histogram& Make(metrics::Registry& registry, std::string_view name, std::string_view help,
                         const std::vector<double>& bounds, metrics::Labels labels,
                         std::string command) {
  labels.emplace_back("command", std::move(command));
  return registry.GetHistogram(name, help, bounds, labels);
}

// Only `text` is folded, so `upper` must already be in upper case. The four-iterator std::equal
// also compares lengths, so "GET" does not match "getex".
bool SameLetters(std::string_view upper, std::string_view text) {
  return std::equal(upper.begin(), upper.end(), text.begin(), text.end(), [](char a, char b) {
    return a == std::toupper(static_cast<unsigned char>(b));
  });
}

}  // namespace

CommandDurations::CommandDurations(metrics::Registry& registry, std::string_view name,
                                   std::string_view help, const std::vector<double>& bounds,
                                   const metrics::Labels& labels,
                                   const std::vector<std::string>& commands) {
  for (const std::string& command : commands) {
    std::string upper = command;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    known_.emplace_back(upper, &Make(registry, name, help, bounds, labels, upper));
  }
  // Lower case keeps this label apart from a listed command "other", which becomes "OTHER".
  other_ = &Make(registry, name, help, bounds, labels, "other");
}

metrics::Histogram& CommandDurations::For(std::string_view command) const {
  for (const auto& [name, histogram] : known_) {
    if (SameLetters(name, command)) return *histogram;
  }
  return *other_;
}

}  // namespace platform::redis
