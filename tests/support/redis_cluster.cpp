/*
 * Starts six redis-server processes in cluster mode, has redis-cli join them, and then finds out
 * who serves what by asking the nodes. The constructor returns only once every node lists three
 * primaries and three replicas, so later queries can begin at whichever running node comes first.
 * No slot map is kept between calls: PrimaryOf and SlotOwners fetch it anew, and OnOwners sorts a
 * whole batch of commands by one such fetch. Cluster management runs through the redis-cli
 * program, while map lookups and keyed commands use a SyncRedis connection.
 */
#include "support/redis_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <stdexcept>

#include "platform/redis/hash_slot.h"
#include "platform/redis/pipeline.h"
#include "support/eventually.h"
#include "support/run_program.h"
#include "support/sync_redis.h"

namespace test_support {

namespace {

// Tries the port by binding it on loopback, then closes the socket so that a server can take it.
// Failing to get a socket counts as not bindable.
bool Bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// A node also listens on its port + 10000 (the cluster bus): both free, the
// second a port at all.
int FreeNodePort() {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = FreePort();
    // The range test must come first: for port 55536 the bus port would be 65536, which Bindable's
    // cast cuts to 0, and binding port 0 succeeds on any free port.
    if (port + 10000 <= 65535 && Bindable(port + 10000)) return port;
  }
  throw std::runtime_error("RedisCluster: no free port pair");
}

}  // namespace

RedisCluster::RedisCluster() {
  RedisServerOptions options;
  options.cluster = true;
  for (int i = 0; i < 6; ++i) {
    // The server before this one is already up when the next port is sought, so its port is in use
    // and is not handed out twice.
    options.port = FreeNodePort();
    nodes_.push_back(std::make_unique<RedisServer>(options));
  }
  std::vector<std::string> create = {"redis-cli", "--cluster", "create"};
  for (const std::string& address : addresses()) create.push_back(address);
  // One replica per primary splits the six nodes three and three; --cluster-yes accepts the
  // proposed layout without a prompt.
  for (const char* arg : {"--cluster-replicas", "1", "--cluster-yes"}) create.emplace_back(arg);
  const auto [status, output] = RunProgram(create);
  if (status != 0) throw std::runtime_error("RedisCluster: cluster create failed: " + output);
  // Every node must know every slot's primary, and each replica its primary,
  // before a test relies on the map or on a failover.
  const bool joined = Eventually(
      [this] {
        if (!Ok()) return false;
        for (const std::string& address : addresses()) {
          const std::string nodes = Cli(address, {"CLUSTER", "NODES"});
          std::size_t primaries = 0;
          std::size_t replicas = 0;
          std::istringstream lines(nodes);
          for (std::string line; std::getline(lines, line);) {
            if (line.find("master") != std::string::npos) ++primaries;
            // The field after a replica's flags is its primary's id. A lone dash there means the
            // replica's primary is not known yet, so the line is not counted and the wait goes on.
            if (line.find("slave") != std::string::npos && line.find(" - ") == std::string::npos) {
              ++replicas;
            }
          }
          if (primaries != 3 || replicas != 3) return false;
        }
        // And each replica must have its primary's data: one that never
        // synced refuses to take over.
        for (const std::string& address : addresses()) {
          const std::string info = Cli(address, {"INFO", "replication"});
          if (info.find("role:slave") != std::string::npos &&
              info.find("master_link_status:up") == std::string::npos) {
            return false;
          }
        }
        return true;
      },
      std::chrono::seconds(30));
  if (!joined) throw std::runtime_error("RedisCluster: no cluster_state:ok in time");
}

RedisCluster::~RedisCluster() = default;

std::vector<std::string> RedisCluster::addresses() const {
  std::vector<std::string> list;
  for (const auto& node : nodes_) list.push_back(node->address());
  return list;
}

std::string RedisCluster::Cli(const std::string& address,
                              const std::vector<std::string>& args) const {
  const auto colon = address.rfind(':');
  std::vector<std::string> command = {"redis-cli", "-h", address.substr(0, colon), "-p",
                                      address.substr(colon + 1)};
  command.insert(command.end(), args.begin(), args.end());
  // The exit status is dropped, so callers notice a failed call only by output that lacks the text
  // they look for.
  return RunProgram(command).second;
}

bool RedisCluster::Ok() const {
  for (const auto& server : nodes_) {
    // Stopped nodes are passed over, so the cluster can count as ok again after a failover. With
    // no node running the result is true.
    if (!server->running()) continue;
    const std::string info = Cli(server->address(), {"CLUSTER", "INFO"});
    if (info.find("cluster_state:ok") == std::string::npos) return false;
  }
  return true;
}

std::string RedisCluster::PrimaryOf(int slot) const {
  for (const auto& server : nodes_) {
    if (!server->running()) continue;
    const std::string address = server->address();
    try {
      SyncRedis node(address);
      // Each range: start, end, the primary's [ip, port, id, ...], the replicas'.
      for (const auto& range : node.Command({"CLUSTER", "SLOTS"}).elements) {
        // Ranges include both ends: with 0 to 5460 and 5461 to 10922, slot 5461 skips the first
        // and matches the second. The size test guards the reads of elements 0 to 2.
        if (range.elements.size() < 3 || range.elements[0].integer > slot ||
            range.elements[1].integer < slot) {
          continue;
        }
        const auto& primary = range.elements[2].elements;
        return primary.at(0).str + ":" + std::to_string(primary.at(1).integer);
      }
      // A node that answered without a range for the slot settles the matter; only an exception
      // moves the search to the next node.
      return {};
    } catch (const std::runtime_error&) {
      continue;  // a node not answering
    }
  }
  return {};
}

std::vector<std::string> RedisCluster::SlotOwners() const {
  for (const auto& server : nodes_) {
    if (!server->running()) continue;
    try {
      SyncRedis node(server->address());
      // One entry per slot, empty until a range covers it; OnOwners relies on that to spot a slot
      // without a primary.
      std::vector<std::string> owners(platform::redis::kHashSlots);
      // Each range: start, end, the primary's [ip, port, id, ...], the replicas'.
      for (const auto& range : node.Command({"CLUSTER", "SLOTS"}).elements) {
        if (range.elements.size() < 3) continue;
        const auto& primary = range.elements[2].elements;
        const std::string address = primary.at(0).str + ":" + std::to_string(primary.at(1).integer);
        for (auto slot = range.elements[0].integer; slot <= range.elements[1].integer; ++slot) {
          owners.at(static_cast<std::size_t>(slot)) = address;
        }
      }
      return owners;
    } catch (const std::runtime_error&) {
      continue;  // a node not answering
    }
  }
  throw std::runtime_error("RedisCluster: no node answers CLUSTER SLOTS");
}

std::vector<platform::redis::Reply> RedisCluster::OnOwners(
    const std::vector<std::vector<std::string>>& commands) const {
  const std::vector<std::string> owners = SlotOwners();
  // Holds positions in `commands` rather than the commands, so that each reply can find its way
  // back to its caller's order.
  std::map<std::string, std::vector<std::size_t>> by_node;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string& owner =
        owners[static_cast<std::size_t>(platform::redis::HashSlot(commands[i].at(1)))];
    // All owners are checked before anything is sent, so a slot without a primary stops the batch
    // with no command run.
    if (owner.empty()) throw std::runtime_error("RedisCluster: no primary for " + commands[i][1]);
    by_node[owner].push_back(i);
  }
  std::vector<platform::redis::Reply> replies(commands.size());
  for (const auto& [address, indices] : by_node) {
    platform::redis::Pipeline pipeline;
    for (const std::size_t i : indices) {
      const std::vector<std::string_view> args(commands[i].begin(), commands[i].end());
      pipeline.Push(std::span<const std::string_view>(args));
    }
    // Nodes are served one after another: when a later one throws, the commands for the earlier
    // ones have already run.
    auto outcomes = SyncRedis(address).Execute(std::move(pipeline));
    for (std::size_t k = 0; k < indices.size(); ++k) {
      // Outcome k belongs to command indices[k]. If commands 0 and 2 live on one node and 1 on
      // another, the first node's two outcomes fill replies 0 and 2.
      replies[indices[k]] = std::move(outcomes[k].first);
    }
  }
  return replies;
}

std::string RedisCluster::NodeId(const std::string& address) const {
  // The output ends with a line break, which has to go because Reshard passes the id on as a
  // program argument.
  std::string id = Cli(address, {"CLUSTER", "MYID"});
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

std::pair<int, std::string> RedisCluster::Reshard(const std::string& from, const std::string& to,
                                                  int slots) const {
  // `from` serves twice: as the node redis-cli contacts to learn the cluster, and by its id as the
  // source of the slots.
  return RunProgram({"redis-cli", "--cluster", "reshard", from, "--cluster-from", NodeId(from),
                     "--cluster-to", NodeId(to), "--cluster-slots", std::to_string(slots),
                     "--cluster-yes"});
}

std::size_t RedisCluster::IndexOf(const std::string& address) const {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    // Compares text, so the address must be written as addresses() gives it.
    if (nodes_[i]->address() == address) return i;
  }
  throw std::runtime_error("RedisCluster: no node at " + address);
}

}  // namespace test_support
