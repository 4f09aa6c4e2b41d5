#include "platform/redis/cluster_client.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/redis/backoff.h"
#include "platform/redis/command.h"
#include "platform/redis/command_keys.h"
#include "platform/redis/hash_slot.h"
#include "platform/sleep.h"

namespace platform::redis {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// A command bounced between nodes more often than this is failed with the
// last redirection (a map in flux for longer than a resharding step).
constexpr int kMaxRedirections = 16;
// Waits after TRYAGAIN or CLUSTERDOWN: a slot migrating, a failover under way.
constexpr std::chrono::milliseconds kRetryFirst{10};
constexpr std::chrono::milliseconds kRetryMax{250};
// How often the refresh loop looks whether a map is due, and how soon one is
// asked for again while a node that serves slots has failed.
constexpr std::chrono::milliseconds kRefreshTick{100};
constexpr std::chrono::milliseconds kFailedNodeRefresh{250};

// Runs every task concurrently and completes when all have; rethrows the
// first exception one threw.
asio::awaitable<void> WhenAll(std::vector<asio::awaitable<void>> tasks) {
  if (tasks.size() == 1) {
    co_await std::move(tasks.front());
    co_return;
  }
  if (tasks.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  struct Join {
    explicit Join(const asio::any_io_executor& ex, std::size_t n)
        : remaining(n), done(ex, asio::steady_timer::time_point::max()) {}
    std::size_t remaining;
    asio::steady_timer done;
    std::exception_ptr error;
  };
  auto join = std::make_shared<Join>(ex, tasks.size());
  for (auto& task : tasks) {
    asio::co_spawn(ex, std::move(task), [join](std::exception_ptr error) {
      if (error && !join->error) join->error = error;
      if (--join->remaining == 0) join->done.cancel();
    });
  }
  while (join->remaining > 0) co_await join->done.async_wait(kUse);
  if (join->error) std::rethrow_exception(join->error);
}

enum class Redirect { kNone, kMoved, kAsk, kRetry };

struct Redirection {
  Redirect kind = Redirect::kNone;
  int slot = -1;
  std::string address;
};

// What a server's error reply asks for: "MOVED 3999 127.0.0.1:6381",
// "ASK 3999 127.0.0.1:6381", "TRYAGAIN ...", "CLUSTERDOWN ...". An address
// without a host (":6381") is on the host of `answered`. A command its node
// never got (the node down) is tried again as after TRYAGAIN: by then the
// map may give its slot to the replica that took over.
Redirection ReadRedirection(const std::pair<Reply, Error>& outcome, std::string_view answered) {
  const Reply& reply = outcome.first;
  if (outcome.second.kind() == Error::Kind::kUnsent) return {Redirect::kRetry, -1, {}};
  if (outcome.second.ok() || reply.type != Reply::Type::Error) return {};
  const std::string_view text = reply.str;
  if (text.starts_with("TRYAGAIN") || text.starts_with("CLUSTERDOWN")) {
    return {Redirect::kRetry, -1, {}};
  }
  Redirect kind = Redirect::kNone;
  std::string_view rest;
  if (text.starts_with("MOVED ")) {
    kind = Redirect::kMoved;
    rest = text.substr(6);
  } else if (text.starts_with("ASK ")) {
    kind = Redirect::kAsk;
    rest = text.substr(4);
  } else {
    return {};
  }
  const auto space = rest.find(' ');
  if (space == std::string_view::npos) return {};
  int slot = -1;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + space, slot);
  if (ec != std::errc() || slot < 0 || slot >= kHashSlots) return {};
  std::string address(rest.substr(space + 1));
  if (address.starts_with(':')) address.insert(0, ParseAddress(answered).host);
  return {kind, slot, std::move(address)};
}

bool NameIs(std::string_view name, std::string_view upper) {
  return name.size() == upper.size() &&
         std::equal(name.begin(), name.end(), upper.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == b;
         });
}

std::vector<std::string> Owned(std::span<const std::string_view> args) {
  return std::vector<std::string>(args.begin(), args.end());
}

// An outcome handed to the caller: a command that was never sent fails as
// its node's lost connection would with one server.
std::pair<Reply, Error> Settled(std::pair<Reply, Error> outcome) {
  if (outcome.second.kind() == Error::Kind::kUnsent) {
    outcome.second = Error::Store(outcome.second.message());
  }
  return outcome;
}

}  // namespace

struct ClusterClient::Routed {
  std::vector<std::string_view> args;
  int slot = -1;       // of its keys; -1 without a key
  bool split = false;  // keys in several slots
};

namespace {

// The slot of a command's keys, and whether they are in more than one.
std::pair<int, bool> SlotOf(std::span<const std::string_view> args) {
  const std::vector<std::string_view> keys = CommandKeys(args);
  if (keys.empty()) return {-1, false};
  const int slot = HashSlot(keys.front());
  const bool split = std::any_of(keys.begin() + 1, keys.end(),
                                 [slot](std::string_view key) { return HashSlot(key) != slot; });
  return {slot, split};
}

}  // namespace

std::shared_ptr<ClusterClient> ClusterClient::Create(asio::any_io_executor ex, Options options,
                                                     std::vector<std::string> seeds) {
  auto client =
      std::make_shared<ClusterClient>(PassKey{}, ex, std::move(options), std::move(seeds));
  asio::co_spawn(ex, RefreshLoop(client), asio::detached);
  return client;
}

ClusterClient::ClusterClient(PassKey, asio::any_io_executor ex, Options options,
                             std::vector<std::string> seeds)
    : executor_(std::move(ex)),
      options_(std::move(options)),
      slots_(kHashSlots, -1),
      map_ready_(executor_) {
  seeds_.push_back(options_.address);
  for (std::string& seed : seeds) {
    if (!seed.empty() && std::find(seeds_.begin(), seeds_.end(), seed) == seeds_.end()) {
      seeds_.push_back(std::move(seed));
    }
  }
  NodeAt(seeds_.front());
}

ClusterClient::~ClusterClient() = default;

std::size_t ClusterClient::NodeAt(const std::string& address) {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].address == address) return i;
  }
  Options node = options_;
  node.address = address;
  node.fail_unsent_on_dial_error = true;
  Node added{address, Client::Create(executor_, std::move(node))};
  const std::lock_guard lock(nodes_mutex_);
  nodes_.push_back(std::move(added));
  return nodes_.size() - 1;
}

std::size_t ClusterClient::Route(int slot) const {
  if (slot >= 0 && slots_[static_cast<std::size_t>(slot)] >= 0) {
    return static_cast<std::size_t>(slots_[static_cast<std::size_t>(slot)]);
  }
  // Keyless: the node of slot 0, or of any slot, is a primary.
  for (const std::int32_t node : slots_) {
    if (node >= 0) return static_cast<std::size_t>(node);
  }
  return 0;
}

void ClusterClient::NoteOutcome(Node& node, const std::pair<Reply, Error>& outcome) {
  const bool answered = outcome.second.ok() || outcome.first.type == Reply::Type::Error;
  if (!answered && !node.failed) refresh_wanted_ = true;
  node.failed = !answered;
}

Error ClusterClient::Refusal() const {
  if (closed_) return Error("redis: client closed");
  if (in_hand_.value() >= options_.queue_limit) {
    return Error("redis: " + std::to_string(options_.queue_limit) + " commands queued already");
  }
  return Error();
}

namespace {

// Counts a command as in hand for as long as it lives.
class InHand {
 public:
  explicit InHand(OwnedCount& count, std::uint64_t n = 1) : count_(count), n_(n) { count_.Add(n_); }
  ~InHand() { count_.Remove(n_); }
  InHand(const InHand&) = delete;
  InHand& operator=(const InHand&) = delete;

 private:
  OwnedCount& count_;
  std::uint64_t n_;
};

}  // namespace

asio::awaitable<std::pair<Reply, Error>> ClusterClient::Command(std::vector<std::string> args) {
  if (args.empty()) co_return std::pair{Reply{}, Error("redis: empty command")};
  if (Error err = Refusal(); !err.ok()) co_return std::pair{Reply{}, std::move(err)};
  const InHand hand(in_hand_);
  co_await EnsureMap();
  const std::vector<std::string_view> views(args.begin(), args.end());
  const auto [slot, split] = SlotOf(views);
  if (split) co_return co_await RunSplit(std::move(args));
  co_return co_await RunRouted(std::move(args), slot);
}

PendingReply ClusterClient::Submit(std::span<const std::string_view> args) {
  auto [pending, complete] = PendingReply::Deferred(executor_);
  Error err = args.empty() ? Error("redis: empty command") : Refusal();
  if (!err.ok()) {
    complete(Reply{}, std::move(err));
    return std::move(pending);
  }
  // Started in the order of the calls, so that the commands of one node
  // leave in that order.
  asio::co_spawn(executor_, RunSubmitted(shared_from_this(), Owned(args), std::move(complete)),
                 asio::detached);
  return std::move(pending);
}

asio::awaitable<void> ClusterClient::RunSubmitted(std::shared_ptr<ClusterClient> self,
                                                  std::vector<std::string> args,
                                                  std::function<void(Reply, Error)> complete) {
  auto [reply, err] = co_await self->Command(std::move(args));
  complete(std::move(reply), std::move(err));
}

asio::awaitable<PipelineReplies> ClusterClient::Execute(Pipeline pipeline) {
  if (pipeline.empty()) co_return PipelineReplies{};
  if (Error err = Refusal(); !err.ok()) {
    co_return PipelineReplies(pipeline.size(), std::pair{Reply{}, std::move(err)});
  }
  const InHand hand(in_hand_, pipeline.size());
  co_await EnsureMap();
  std::vector<Routed> commands(pipeline.size());
  const std::string_view bytes = pipeline.bytes();
  std::size_t offset = 0;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::size_t length = pipeline.lengths()[i];
    // A command without arguments stays empty, and its node's client refuses it.
    commands[i].args = CommandArgs(bytes.substr(offset, length));
    offset += length;
    std::tie(commands[i].slot, commands[i].split) = SlotOf(commands[i].args);
  }
  co_return co_await RunAll(commands);
}

asio::awaitable<std::pair<Reply, Error>> ClusterClient::RunRouted(std::vector<std::string> args,
                                                                  int slot) {
  const auto deadline = Clock::now() + options_.command_timeout;
  // Made on the first retry only: seeding its jitter costs more than a command.
  std::optional<Backoff> backoff;
  std::size_t node = Route(slot);
  bool asking = false;
  int redirections = 0;
  for (;;) {
    const std::shared_ptr<Client> client = nodes_[node].client;
    std::pair<Reply, Error> outcome;
    if (asking) {
      // Back to back in one write, so that nothing comes between them on the connection.
      Pipeline asked;
      asked.Push("ASKING");
      const std::vector<std::string_view> views(args.begin(), args.end());
      asked.Push(std::span<const std::string_view>(views));
      PipelineReplies replies = co_await client->Execute(std::move(asked));
      outcome = std::move(replies.back());
      asking = false;
    } else {
      outcome = co_await client->Command(args);
    }
    NoteOutcome(nodes_[node], outcome);
    Redirection redirection = ReadRedirection(outcome, nodes_[node].address);
    switch (redirection.kind) {
      case Redirect::kNone:
        co_return outcome;
      case Redirect::kMoved:
      case Redirect::kAsk:
        if (++redirections > kMaxRedirections) co_return outcome;
        ++redirections_;
        node = NodeAt(redirection.address);
        if (redirection.kind == Redirect::kMoved) {
          slots_[static_cast<std::size_t>(redirection.slot)] = static_cast<std::int32_t>(node);
          refresh_wanted_ = true;
        } else {
          asking = true;
        }
        break;
      case Redirect::kRetry: {
        if (!backoff) backoff.emplace(kRetryFirst, kRetryMax);
        const auto delay = backoff->Next();
        if (Clock::now() + delay >= deadline) co_return Settled(std::move(outcome));
        co_await SleepFor(delay);
        refresh_wanted_ = true;
        node = Route(slot);
        break;
      }
    }
  }
}

asio::awaitable<std::pair<Reply, Error>> ClusterClient::RunSplit(std::vector<std::string> args) {
  std::vector<Routed> commands(1);
  commands[0].args.assign(args.begin(), args.end());
  commands[0].split = true;
  PipelineReplies replies = co_await RunAll(commands);
  co_return std::move(replies.front());
}

namespace {

// A multi-key command over several slots as one command per slot, its keys
// (with their values for MSET) in the caller's order, and for each the
// places of its keys among the caller's.
struct Parts {
  std::vector<std::vector<std::string_view>> commands;
  std::vector<std::vector<std::size_t>> positions;
  std::size_t keys = 0;
};

Parts SplitBySlot(std::span<const std::string_view> args) {
  const std::size_t step = KeyLayoutOf(args.front()) == KeyLayout::kPairs ? 2 : 1;
  Parts parts;
  std::map<int, std::size_t> by_slot;
  for (std::size_t i = 1; i + step - 1 < args.size(); i += step, ++parts.keys) {
    auto [it, added] = by_slot.try_emplace(HashSlot(args[i]), parts.commands.size());
    if (added) {
      parts.commands.push_back({args.front()});
      parts.positions.emplace_back();
    }
    for (std::size_t j = 0; j < step; ++j) parts.commands[it->second].push_back(args[i + j]);
    parts.positions[it->second].push_back(parts.keys);
  }
  return parts;
}

// The reply one server would have given to the whole command: MSET's OK,
// MGET's values in the caller's order, else the sum of the counts; the
// first failure as it came.
std::pair<Reply, Error> Combine(std::string_view name, const Parts& parts,
                                std::span<std::pair<Reply, Error>> replies) {
  for (auto& outcome : replies) {
    if (!outcome.second.ok()) return std::move(outcome);
  }
  Reply combined;
  if (NameIs(name, "MSET")) {
    combined.type = Reply::Type::Status;
    combined.str = "OK";
  } else if (NameIs(name, "MGET")) {
    combined.type = Reply::Type::Array;
    combined.elements.resize(parts.keys);
    for (std::size_t i = 0; i < replies.size(); ++i) {
      std::vector<Reply>& values = replies[i].first.elements;
      if (values.size() != parts.positions[i].size()) {
        return {Reply{},
                Error::Store("redis: MGET of one slot answered " + std::to_string(values.size()) +
                             " values for " + std::to_string(parts.positions[i].size()) + " keys")};
      }
      for (std::size_t j = 0; j < values.size(); ++j) {
        combined.elements[parts.positions[i][j]] = std::move(values[j]);
      }
    }
  } else {
    combined.type = Reply::Type::Integer;
    for (const auto& outcome : replies) combined.integer += outcome.first.integer;
  }
  return {std::move(combined), Error()};
}

}  // namespace

asio::awaitable<PipelineReplies> ClusterClient::RunAll(const std::vector<Routed>& commands) {
  // A split command's parts take its place among the others, so that each
  // node gets its commands in the caller's order. Without one (the usual
  // pipeline) the commands are sent as they are.
  const bool any_split =
      std::any_of(commands.begin(), commands.end(), [](const Routed& c) { return c.split; });
  std::vector<Routed> split_out;
  std::vector<std::size_t> first;
  std::vector<Parts> parts;
  if (any_split) {
    first.resize(commands.size());
    parts.resize(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
      first[i] = split_out.size();
      if (!commands[i].split) {
        split_out.push_back(commands[i]);
        continue;
      }
      parts[i] = SplitBySlot(commands[i].args);
      for (auto& part : parts[i].commands) {
        const int slot = HashSlot(part[1]);
        split_out.push_back(Routed{std::move(part), slot, false});
      }
    }
  }
  const std::vector<Routed>& flat = any_split ? split_out : commands;

  PipelineReplies outcomes(flat.size());
  // By node, in the order each node first comes up; a pipeline reaches few nodes.
  std::vector<std::pair<std::size_t, std::vector<std::size_t>>> groups;
  for (std::size_t i = 0; i < flat.size(); ++i) {
    const std::size_t node = Route(flat[i].slot);
    auto group = std::find_if(groups.begin(), groups.end(),
                              [node](const auto& g) { return g.first == node; });
    if (group == groups.end())
      group = groups.emplace(groups.end(), node, std::vector<std::size_t>{});
    group->second.push_back(i);
  }
  std::vector<asio::awaitable<void>> tasks;
  tasks.reserve(groups.size());
  for (auto& [node, indices] : groups) {
    tasks.push_back(SendGroup(node, flat, std::move(indices), outcomes));
  }
  co_await WhenAll(std::move(tasks));

  // What was redirected or asked to wait goes again, one command at a time:
  // in the caller's order within a slot (a key's commands keep their order),
  // the slots side by side.
  std::map<int, std::vector<std::size_t>> again;
  for (std::size_t i = 0; i < flat.size(); ++i) {
    const std::size_t node = Route(flat[i].slot);
    const Redirection redirection = ReadRedirection(outcomes[i], nodes_[node].address);
    if (redirection.kind == Redirect::kNone) continue;
    if (redirection.kind == Redirect::kMoved) {
      ++redirections_;
      slots_[static_cast<std::size_t>(redirection.slot)] =
          static_cast<std::int32_t>(NodeAt(redirection.address));
      refresh_wanted_ = true;
    }
    again[flat[i].slot].push_back(i);
  }
  std::vector<asio::awaitable<void>> resent;
  for (auto& [slot, indices] : again)
    resent.push_back(RunInOrder(flat, std::move(indices), outcomes));
  co_await WhenAll(std::move(resent));

  if (!any_split) co_return outcomes;
  PipelineReplies replies(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (!commands[i].split) {
      replies[i] = std::move(outcomes[first[i]]);
      continue;
    }
    const std::span<std::pair<Reply, Error>> mine(outcomes.data() + first[i],
                                                  parts[i].commands.size());
    replies[i] = Combine(commands[i].args.front(), parts[i], mine);
  }
  co_return replies;
}

asio::awaitable<void> ClusterClient::SendGroup(std::size_t node,
                                               const std::vector<Routed>& commands,
                                               std::vector<std::size_t> indices,
                                               PipelineReplies& replies) {
  Pipeline pipeline;
  for (const std::size_t i : indices) {
    pipeline.Push(std::span<const std::string_view>(commands[i].args));
  }
  const std::shared_ptr<Client> client = nodes_[node].client;
  PipelineReplies outcomes = co_await client->Execute(std::move(pipeline));
  for (std::size_t k = 0; k < indices.size() && k < outcomes.size(); ++k) {
    NoteOutcome(nodes_[node], outcomes[k]);
    replies[indices[k]] = std::move(outcomes[k]);
  }
}

asio::awaitable<void> ClusterClient::RunInOrder(const std::vector<Routed>& commands,
                                                std::vector<std::size_t> indices,
                                                PipelineReplies& outcomes) {
  for (const std::size_t i : indices) {
    outcomes[i] = co_await RunRouted(Owned(commands[i].args), commands[i].slot);
  }
}

asio::awaitable<void> ClusterClient::EnsureMap() {
  if (mapped_ || closed_) co_return;
  if (refreshing_) {
    co_await map_ready_.async_wait(kUse);
    co_return;
  }
  // Without a map the commands go to the first seed, which redirects them.
  co_await Refresh();
}

asio::awaitable<void> ClusterClient::Refresh() {
  if (refreshing_) co_return;
  refreshing_ = true;
  refresh_wanted_ = false;
  last_refresh_ = Clock::now();
  map_ready_.expires_at(asio::steady_timer::time_point::max());
  // The nodes that answer first, then the seeds, then those that failed last.
  std::vector<std::string> asked;
  for (const Node& node : nodes_) {
    if (!node.failed) asked.push_back(node.address);
  }
  for (const std::string& seed : seeds_) asked.push_back(seed);
  for (const Node& node : nodes_) {
    if (node.failed) asked.push_back(node.address);
  }
  std::vector<std::string> tried;
  for (const std::string& address : asked) {
    if (closed_) break;
    if (std::find(tried.begin(), tried.end(), address) != tried.end()) continue;
    tried.push_back(address);
    const std::size_t node = NodeAt(address);
    const std::shared_ptr<Client> client = nodes_[node].client;
    const std::pair<Reply, Error> outcome = co_await client->Command("CLUSTER", "SLOTS");
    NoteOutcome(nodes_[node], outcome);
    if (outcome.second.ok() && TakeMap(outcome.first, ParseAddress(address).host)) break;
  }
  refreshing_ = false;
  map_ready_.cancel();
}

bool ClusterClient::TakeMap(const Reply& slots, std::string_view host) {
  // Each range: start, end, then the primary [ip, port, id, ...] and its replicas.
  std::vector<std::int32_t> map(kHashSlots, -1);
  bool any = false;
  for (const Reply& range : slots.elements) {
    if (range.elements.size() < 3 || range.elements[2].elements.size() < 2) continue;
    const std::int64_t first = range.elements[0].integer;
    const std::int64_t last = range.elements[1].integer;
    const Reply& primary = range.elements[2];
    if (first < 0 || last >= kHashSlots || first > last) continue;
    std::string ip = primary.elements[0].str;
    if (ip.empty() || ip == "?") ip = std::string(host);
    const std::string address = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" +
                                std::to_string(primary.elements[1].integer);
    const auto node = static_cast<std::int32_t>(NodeAt(address));
    std::fill(map.begin() + first, map.begin() + last + 1, node);
    any = true;
  }
  if (!any) return false;
  primaries_.clear();
  for (std::int32_t node : map) {
    if (node >= 0 && std::find(primaries_.begin(), primaries_.end(), node) == primaries_.end()) {
      primaries_.push_back(node);
    }
  }
  slots_ = std::move(map);
  mapped_ = true;
  ++map_updates_;
  return true;
}

asio::awaitable<void> ClusterClient::RefreshLoop(std::weak_ptr<ClusterClient> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kRefreshTick);
    co_await timer.async_wait(kUse);
    const std::shared_ptr<ClusterClient> self = weak.lock();
    if (!self || self->closed_) co_return;
    if (self->refreshing_) continue;
    const auto since = Clock::now() - self->last_refresh_;
    const bool failed_owner =
        std::any_of(self->slots_.begin(), self->slots_.end(),
                    [&self](std::int32_t node) { return node >= 0 && self->nodes_[node].failed; });
    if (self->refresh_wanted_ || since >= self->options_.cluster_refresh_interval ||
        (failed_owner && since >= kFailedNodeRefresh)) {
      co_await self->Refresh();
    }
  }
}

void ClusterClient::Close() {
  closed_ = true;
  for (Node& node : nodes_) node.client->Close();
  map_ready_.cancel();
}

ServerVersion ClusterClient::server_version() const {
  std::optional<ServerVersion> lowest;
  for (std::int32_t node : primaries_) {
    const ServerVersion v = nodes_[static_cast<std::size_t>(node)].client->server_version();
    if (!lowest || v < *lowest) lowest = v;
  }
  return lowest.value_or(ServerVersion{});
}

Client::Stats ClusterClient::stats() const {
  Client::Stats total;
  for (const NodeStats& node : node_stats()) {
    total.commands += node.stats.commands;
    total.writes += node.stats.writes;
    total.connections += node.stats.connections;
    total.dials += node.stats.dials;
    total.failures += node.stats.failures;
  }
  return total;
}

std::vector<ClusterClient::NodeStats> ClusterClient::node_stats() const {
  const std::lock_guard lock(nodes_mutex_);
  std::vector<NodeStats> stats;
  for (const Node& node : nodes_) stats.push_back({node.address, node.client->stats()});
  return stats;
}

std::string ClusterClient::NodeOf(std::uint16_t slot) const {
  if (!mapped_ || slot >= kHashSlots || slots_[slot] < 0) return {};
  return nodes_[static_cast<std::size_t>(slots_[slot])].address;
}

}  // namespace platform::redis
