#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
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
#include "platform/redis/connection.h"
#include "platform/redis/options.h"
#include "platform/redis/pipeline.h"
#include "platform/redis/reply.h"

namespace platform::redis {

class ClusterClient;
class Multiplexer;
class PipelineRun;
class Request;

// The reply of a command queued by Client::Submit. Await it at most once, or
// drop the handle to leave the reply unread.
class PendingReply {
 public:
  struct State;

  // The reply as Client::Command gives it; without suspending when it is in.
  boost::asio::awaitable<std::pair<Reply, Error>> Wait();

  // A reply that other code than a client's queue completes, by calling the
  // function once; a waiting task resumes through `ex`.
  static std::pair<PendingReply, std::function<void(Reply, Error)>> Deferred(
      boost::asio::any_io_executor ex);

 private:
  friend class Client;
  explicit PendingReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A Redis client over one TCP connection, shared by any number of tasks on
// one io_context thread. Commands are written as they arrive, all that are
// waiting in one write, and replies matched in order (automatic pipelining).
// The connection (see Connection) is made on the first command and made again
// while commands wait after a lost one; a failed dial is tried again after a
// backoff, and the queued commands wait for it up to their deadline. A
// connection with nothing in flight is checked with PING. A failed command is
// not retried. At most Options::queue_limit commands queue; more fail at
// once. Use it from the io_context's thread only; while connected it stays
// alive until Close().
//
// With Options::cluster, the client is a Redis Cluster's: every command goes
// through a ClusterClient, which routes it to the primary of its key's slot
// over a Client of its own per primary.
class Client : public Session, public std::enable_shared_from_this<Client> {
 public:
  struct Stats {
    std::uint64_t commands = 0;     // commands queued
    std::uint64_t writes = 0;       // socket writes that carried them
    std::uint64_t connections = 0;  // connections established
    std::uint64_t dials = 0;        // connection attempts
    std::uint64_t failures = 0;     // commands that failed or were refused
  };

  static std::shared_ptr<Client> Create(boost::asio::any_io_executor ex, Options options);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One command; its reply, or an error: a failed connection, a timeout, or a
  // server error reply (the message is the server's text, the reply kept too).
  boost::asio::awaitable<std::pair<Reply, Error>> Command(std::vector<std::string> args);
  // The same from separate arguments: Command("GET", key). Needs no braces,
  // which GCC 12 rejects inside co_await ("array used as initializer").
  template <typename... Args>
  requires(sizeof...(Args) > 0 &&
           (std::convertible_to<const Args&, std::string_view> &&
            ...)) boost::asio::awaitable<std::pair<Reply, Error>> Command(const Args&... args) {
    return Command(std::vector<std::string>{std::string(std::string_view(args))...});
  }

  // Queues one command at once, behind every command queued before it, and
  // returns without waiting: several commands then go out back to back, and
  // their replies are read when needed. The arguments are copied before it returns.
  PendingReply Submit(std::initializer_list<std::string_view> args);
  PendingReply Submit(std::span<const std::string_view> args);

  // Queues every command of `pipeline` at once, back to back behind every
  // command queued before them, so that they leave in one write, and completes
  // once each has its outcome: one per command, in order (none for an empty
  // pipeline). Each command succeeds or fails on its own, as Command's would.
  boost::asio::awaitable<PipelineReplies> Execute(Pipeline pipeline);

  // The server's "PONG".
  boost::asio::awaitable<std::pair<std::string, Error>> Ping();
  // The value; a missing key reads as empty text without an error.
  boost::asio::awaitable<std::pair<std::string, Error>> Get(std::string key);
  // SET, with EX `expiry` unless it is zero.
  boost::asio::awaitable<Error> Set(std::string key, std::string value,
                                    std::chrono::seconds expiry);
  // The previous value; empty when the key was new.
  boost::asio::awaitable<std::pair<std::string, Error>> GetSet(std::string key, std::string value);
  // True when the key exists and the expiry was set.
  boost::asio::awaitable<std::pair<bool, Error>> Expire(std::string key, std::chrono::seconds ttl);
  // 1 when the key exists, else 0.
  boost::asio::awaitable<std::pair<std::int64_t, Error>> Exists(std::string key);
  // The number of members added (0 when only the score changed).
  boost::asio::awaitable<std::pair<std::int64_t, Error>> ZAdd(std::string key, double score,
                                                              std::string member);
  // Members from `max` down to `min` (score texts as Redis takes them, e.g. "+inf",
  // "(5"); `count` 0 means no LIMIT clause, else LIMIT offset count.
  boost::asio::awaitable<std::pair<std::vector<std::string>, Error>> ZRevRangeByScore(
      std::string key, std::string max, std::string min, std::int64_t offset, std::int64_t count);
  // The number of members removed.
  boost::asio::awaitable<std::pair<std::int64_t, Error>> ZRemRangeByScore(std::string key,
                                                                          std::string min,
                                                                          std::string max);
  // One value per key, in order; nullopt for a missing key. With no keys the
  // command is sent anyway and the server's error comes back.
  boost::asio::awaitable<std::pair<std::vector<std::optional<std::string>>, Error>> MGet(
      std::vector<std::string> keys);

  // Drops the connection, failing every queued command; a later command connects again.
  void Close();

  const Options& options() const { return options_; }
  // In cluster mode, the sum over its primaries' connections.
  Stats stats() const;
  // The cluster's routing in cluster mode, else null.
  const ClusterClient* cluster() const { return cluster_.get(); }

 private:
  struct PassKey {};

 public:
  Client(PassKey, boost::asio::any_io_executor ex, Options options);

 private:
  // The connection's side: a connection is wanted while commands wait to be
  // written; they go out as one batch, replies are matched by the multiplexer.
  bool Wanted() const override;
  void DialFailed(const Error& error) override;
  Error Connected(std::string_view unread) override;
  void Lost(const Error& error) override;
  bool PrepareWrite(std::string& out) override;
  Error Feed(std::string_view bytes) override;
  // Over TLS (or with Options::gather_writes), whether the next write waits
  // for the replies of the last.
  bool HoldsWrite() const;
  bool Gathers() const { return options_.tls || options_.gather_writes; }
  // Replies heard, or commands in flight that fail at their own deadlines:
  // nothing to ask; else a PING.
  Error HealthTick(bool heard) override;

  // Why a command of `args` arguments cannot be queued now, if it cannot.
  Error Refusal(std::size_t args) const;
  void Enqueue(std::vector<std::string> args, std::unique_ptr<Request> request);
  // `request`, observed in Options::command_durations when that is set.
  std::unique_ptr<Request> Timed(std::unique_ptr<Request> request, std::string_view command) const;
  // Queues the commands of `pipeline`, each completing its place in `run`.
  void EnqueuePipeline(const Pipeline& pipeline, const std::shared_ptr<PipelineRun>& run);
  // Past this much gathered, a held TLS write goes out anyway.
  static constexpr std::size_t kGatherBytes = 256 * 1024;

  void Queued();  // a command was added: watch it, and connect or write
  // Runs while commands are queued; fails each at its deadline.
  static boost::asio::awaitable<void> Watchdog(std::shared_ptr<Client> self);

  boost::asio::any_io_executor executor_;
  Options options_;
  std::shared_ptr<ClusterClient> cluster_;
  std::unique_ptr<Multiplexer> mux_;
  std::shared_ptr<Connection> connection_;
  boost::asio::steady_timer watchdog_;
  bool watching_ = false;
  Error last_dial_error_;  // of the last dial, until one succeeds
  OwnedCount pings_;       // health checks, not counted as commands
  OwnedCount refused_;     // commands refused before queuing
};

}  // namespace platform::redis
