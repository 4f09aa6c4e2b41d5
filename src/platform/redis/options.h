#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::redis {

class CommandDurations;
class TlsContext;

// Published records are a few hundred bytes.
inline constexpr std::size_t kDefaultMaxPayload = 64 * 1024;
// About as many candles as the upstream's default pub/sub output limit held
// for under a minute, and about what they cost in memory.
inline constexpr std::size_t kDefaultBacklogMessages = 100000;
inline constexpr std::size_t kDefaultBacklogBytes = 64 << 20;

// How to reach one Redis server. Shared by Client and Subscriber.
struct Options {
  std::string address;   // "host:port"; empty means 127.0.0.1:6379; a bare host means port 6379
  std::string password;  // empty: no AUTH, unless a username is set
  std::string username;  // an ACL user (Redis 6 and later); empty: AUTH with the password alone
  std::int64_t database = 0;  // SELECT when non-zero
  // Bounds dialling plus the AUTH/SELECT (and SUBSCRIBE) handshake.
  std::chrono::milliseconds connect_timeout{5000};
  // A command without its reply by then fails (while the server cannot be
  // reached, with the last dial's error), and a connection it was written on is dropped.
  std::chrono::milliseconds command_timeout{10000};
  // Health check: a PING goes out this often on a connection with nothing else
  // in flight; one left unanswered for a whole interval, with nothing else
  // heard, drops the connection.
  std::chrono::milliseconds ping_interval{2000};
  // Client only: commands queued beyond this many fail at once.
  std::size_t queue_limit = 100000;
  // Client only: a failed dial fails every queued command (none of them was
  // sent) at once with an Error of kind kUnsent, instead of holding them for
  // the next dial up to their deadlines. A cluster's node clients set it, so
  // that their commands can go to the node that takes the slots over.
  bool fail_unsent_on_dial_error = false;
  // Subscriber only: a published payload longer than this is not held; only
  // its size and first bytes are handed on (Message::refused).
  std::size_t max_payload = kDefaultMaxPayload;
  // Subscriber only: messages read and not yet taken are held up to this
  // many, or this many bytes (Subscriber::HeldBytes); one arriving beyond
  // either is dropped and counted, and the socket is read on.
  std::size_t backlog_messages = kDefaultBacklogMessages;
  std::size_t backlog_bytes = kDefaultBacklogBytes;
  // Subscriber only: while messages are dropped, a summary is logged this often.
  std::chrono::milliseconds drop_report_interval{10000};
  // Delays between dials after a failed one: from the first, doubling up to
  // the last, with jitter.
  std::chrono::milliseconds reconnect_first{4};
  std::chrono::milliseconds reconnect_max{1000};
  // Client only: where each command's time from being queued to its outcome
  // is observed (health checks and commands refused at once excluded); none
  // when null. Must outlive the client.
  const CommandDurations* command_durations = nullptr;
  // TLS over the TCP connection when set (made once per server: see TlsContext).
  std::shared_ptr<TlsContext> tls;
  // Client only: the server is a node of a Redis Cluster (ClusterClient);
  // `address` and `cluster_seeds` are where the slot map is first asked for,
  // and every primary gets a connection of its own with these options.
  bool cluster = false;
  std::vector<std::string> cluster_seeds;
  // How often the slot map is asked for again besides after a redirection or
  // a lost node (then every few hundred milliseconds until it has moved on).
  std::chrono::milliseconds cluster_refresh_interval{5000};
};

struct Endpoint {
  std::string host;
  std::string port;
  std::string text() const { return host + ":" + port; }
};

// Splits an address as Options describes it ("[::1]:6380" form for IPv6).
Endpoint ParseAddress(std::string_view address);

}  // namespace platform::redis
