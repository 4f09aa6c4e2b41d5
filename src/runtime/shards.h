#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "runtime/shard_map.h"

namespace core {

struct Core;

// The event-loop threads of the process. Each shard is an io_context run by
// one thread with a Core of its own (store connection, queues, per-instrument
// state); every record of an instrument is handled by the shard the map picks
// for it, so its order holds and its state is only ever touched by one
// thread. The subscriptions run on the first shard and route what they read.
class Shards {
 public:
  explicit Shards(ShardMap map);
  ~Shards();
  Shards(const Shards&) = delete;
  Shards& operator=(const Shards&) = delete;

  std::size_t size() const { return shards_.size(); }
  // The shards that handle instruments (ShardMap::RoutingThread).
  std::size_t workers() const { return map_.workers(); }
  Core& operator[](std::size_t i) const;
  // The first shard: start-up, subscriptions, metrics and the stop run there.
  Core& first() const { return (*this)[0]; }
  const ShardMap& map() const { return map_; }

  // Whether this process takes `inst_id` at all ("VORKA_SHARD").
  bool Takes(std::string_view inst_id) const { return map_.Takes(inst_id); }
  // The shard that handles `inst_id`.
  Core& Of(std::string_view inst_id) const { return (*this)[map_.ThreadOf(inst_id)]; }

  // Runs every shard's loop, the first on the calling thread, until the process ends.
  void Run();

 private:
  struct Shard;
  ShardMap map_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace core
