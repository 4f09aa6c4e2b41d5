#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/metrics/registry.h"

namespace platform::redis {

// Where a client observes how long each command takes, from being queued to
// its outcome, by command name: each name of a fixed list has its histogram
// and every other command shares one labelled "other", so that the label set
// stays bounded whatever is sent. Made once; the histograms live in the
// registry.
class CommandDurations {
 public:
  // Histograms `name` with `labels` and command="{each of `commands`}" or "other".
  CommandDurations(metrics::Registry& registry, std::string_view name, std::string_view help,
                   const std::vector<double>& bounds, const metrics::Labels& labels,
                   const std::vector<std::string>& commands);

  // The histogram of `command`, whatever the case of its letters.
  metrics::Histogram& For(std::string_view command) const;

 private:
  std::vector<std::pair<std::string, metrics::Histogram*>> known_;  // names in upper case
  metrics::Histogram* other_ = nullptr;
};

}  // namespace platform::redis
