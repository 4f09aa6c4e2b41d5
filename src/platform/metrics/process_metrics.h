#pragma once

#include "platform/metrics/registry.h"

namespace platform::metrics {

// Adds the process's own metrics under their customary names: resident
// memory, CPU time, open and allowed file descriptors, and the start time.
// They are read when the text is rendered.
void RegisterProcessMetrics(Registry& registry);

}  // namespace platform::metrics
