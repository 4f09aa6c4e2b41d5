#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/error.h"
#include "platform/owned_count.h"
#include "platform/redis/client.h"
#include "platform/redis/options.h"
#include "platform/redis/pipeline.h"
#include "platform/redis/reply.h"

namespace platform::redis {

// The commands of a Redis Cluster's client, as Client's in cluster mode (a
// caller sees the same replies as from one server). The slot map is learnt
// with CLUSTER SLOTS; each primary gets one Client (its connection, TLS and
// ACL user included). A command goes to the primary of its key's slot
// (HashSlot); MGET, MSET, DEL, EXISTS, UNLINK and TOUCH over several slots are
// split by slot, and a pipeline by node, sent concurrently and their replies
// put back in the caller's order. MOVED updates the map and resends; ASK
// resends once to the target behind ASKING; TRYAGAIN and CLUSTERDOWN are
// tried again after a backoff within the command's time limit, and so is a
// command its node never got (the node down: its client fails what it could
// not send at each failed dial), so that once a replica has taken over the
// command goes there. The map is asked for again on MOVED, after a lost
// node (then every 250 ms until no primary of the map has failed), and
// every Options::cluster_refresh_interval. A failure otherwise (a command
// in flight when its node's connection was lost, a timeout) comes back as
// the node's client gives it. At most Options::queue_limit commands are in its
// hands at once; more fail at once.
class ClusterClient : public std::enable_shared_from_this<ClusterClient> {
 public:
  struct NodeStats {
    std::string address;
    Client::Stats stats;
  };

  // `options` for every node; its address and `seeds` ("host:port") are the
  // nodes first asked for the map.
  static std::shared_ptr<ClusterClient> Create(boost::asio::any_io_executor ex, Options options,
                                               std::vector<std::string> seeds);
  ~ClusterClient();
  ClusterClient(const ClusterClient&) = delete;
  ClusterClient& operator=(const ClusterClient&) = delete;

  boost::asio::awaitable<std::pair<Reply, Error>> Command(std::vector<std::string> args);
  PendingReply Submit(std::span<const std::string_view> args);
  boost::asio::awaitable<PipelineReplies> Execute(Pipeline pipeline);

  // Closes every node's client and ends the map's refreshes.
  void Close();

  Client::Stats stats() const;
  // The lowest version of the map's primaries; 0.0 while one of them is not known.
  ServerVersion server_version() const;
  // One entry per node it has had a connection for, primaries of the map or not.
  std::vector<NodeStats> node_stats() const;
  // The address of the node the map gives `slot` to; empty before the first map.
  std::string NodeOf(std::uint16_t slot) const;
  // Redirections followed (MOVED and ASK) and maps taken in.
  std::uint64_t redirections() const { return redirections_; }
  std::uint64_t map_updates() const { return map_updates_; }

 private:
  struct PassKey {};
  struct Node {
    std::string address;
    std::shared_ptr<Client> client;
    bool failed = false;  // its last command lost the connection or timed out
  };
  // One command of a split or pipeline: its arguments and its key's slot.
  struct Routed;

 public:
  ClusterClient(PassKey, boost::asio::any_io_executor ex, Options options,
                std::vector<std::string> seeds);

 private:
  // Learns the map when there is none yet (waiting for a refresh under way).
  boost::asio::awaitable<void> EnsureMap();
  // Asks the nodes for the map, one at a time, until one answers.
  boost::asio::awaitable<void> Refresh();
  void RequestRefresh();
  bool TakeMap(const Reply& slots, std::string_view asked);
  static boost::asio::awaitable<void> RefreshLoop(std::weak_ptr<ClusterClient> weak);

  // The index of the node at `address`, made known (its client created) if new.
  std::size_t NodeAt(const std::string& address);
  // The node for `slot` (-1 for a keyless command: any node); the first node
  // known when the slot has none (it redirects or answers CLUSTERDOWN).
  std::size_t Route(int slot) const;
  void NoteOutcome(Node& node, const std::pair<Reply, Error>& outcome);

  // One command to the node of `slot`, following redirections and waiting
  // out TRYAGAIN and CLUSTERDOWN up to the time limit.
  boost::asio::awaitable<std::pair<Reply, Error>> RunRouted(std::vector<std::string> args,
                                                            int slot);
  // A multi-key command whose keys are in several slots.
  boost::asio::awaitable<std::pair<Reply, Error>> RunSplit(std::vector<std::string> args);
  // Commands of one or more slots each, grouped by node, each group as one pipeline.
  boost::asio::awaitable<PipelineReplies> RunAll(const std::vector<Routed>& commands);
  boost::asio::awaitable<void> SendGroup(std::size_t node, const std::vector<Routed>& commands,
                                         std::vector<std::size_t> indices,
                                         PipelineReplies& replies);
  // The commands at `indices`, one after the other, each routed on its own.
  boost::asio::awaitable<void> RunInOrder(const std::vector<Routed>& commands,
                                          std::vector<std::size_t> indices,
                                          PipelineReplies& outcomes);
  static boost::asio::awaitable<void> RunSubmitted(std::shared_ptr<ClusterClient> self,
                                                   std::vector<std::string> args,
                                                   std::function<void(Reply, Error)> complete);

  Error Refusal() const;

  boost::asio::any_io_executor executor_;
  Options options_;
  std::vector<std::string> seeds_;
  // Never shrinks: a node stays known. Grows on this client's thread under
  // the mutex, which the stats, read from any thread, take too.
  std::deque<Node> nodes_;
  mutable std::mutex nodes_mutex_;
  std::vector<std::int32_t> slots_;      // node index per slot, -1 when none serves it
  std::vector<std::int32_t> primaries_;  // the nodes slots_ names, each once
  bool mapped_ = false;
  bool refreshing_ = false;
  bool closed_ = false;
  bool refresh_wanted_ = false;
  std::chrono::steady_clock::time_point last_refresh_{};
  boost::asio::steady_timer map_ready_;  // cancelled whenever a refresh ends
  OwnedCount in_hand_;                   // commands taken and not yet completed
  std::uint64_t redirections_ = 0;
  std::uint64_t map_updates_ = 0;
};

}  // namespace platform::redis
