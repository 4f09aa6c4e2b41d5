#pragma once

#include <string>

namespace core {

class Shards;

// Adds the values that other parts keep (store client statistics, each
// subscription's state, the work limits, shipping and log backlogs) to the
// registry, read when rendered, summed over the shards, with the caps, the
// build and the process metrics; makes every counter above, at 0 until
// counted (metrics/service_metrics.h). Call once after every shard's work queues exist.
void RegisterReadouts(const Shards& shards);

// The metrics of a subscription to `channel`, at 0 and down until it is made,
// so that they are there from start-up.
void RegisterChannelReadouts(const std::string& channel);

}  // namespace core
