#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/redis/reply.h"
#include "support/redis_server.h"

namespace test_support {

// A private Redis Cluster on 127.0.0.1: 3 primaries and 3 replicas
// (RedisServerOptions::cluster) on free ports, joined by
// `redis-cli --cluster create --cluster-replicas 1`. Started by the
// constructor, which throws std::runtime_error unless every node reports
// cluster_state:ok in time. Killed on destruction.
class RedisCluster {
 public:
  RedisCluster();
  ~RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  // Every node's address, primaries first as they were created.
  std::vector<std::string> addresses() const;
  std::string seed() const { return nodes_.front()->address(); }
  RedisServer& node(std::size_t i) { return *nodes_.at(i); }
  std::size_t size() const { return nodes_.size(); }

  // The address of the primary serving `slot`, as the first live node answering
  // CLUSTER SLOTS sees it; empty when none does.
  std::string PrimaryOf(int slot) const;
  // The node (index) at `address`.
  std::size_t IndexOf(const std::string& address) const;
  // One command on the node at `address` through redis-cli; its output.
  std::string Cli(const std::string& address, const std::vector<std::string>& args) const;
  // True once every live node reports cluster_state:ok.
  bool Ok() const;

  // The address of each slot's primary as the first live node answering
  // CLUSTER SLOTS sees it; empty for a slot none serves.
  std::vector<std::string> SlotOwners() const;
  // Each command (its key the second argument) on its key's primary by one
  // SlotOwners() map, pipelined per node; the replies in order. Throws on a
  // failed command or error reply (MOVED included: the map moved meanwhile).
  std::vector<platform::redis::Reply> OnOwners(
      const std::vector<std::vector<std::string>>& commands) const;
  std::string NodeId(const std::string& address) const;
  // `redis-cli --cluster reshard` moving `slots` slots from the primary at
  // `from` to the one at `to`; its exit status and output.
  std::pair<int, std::string> Reshard(const std::string& from, const std::string& to,
                                      int slots) const;

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace test_support
