#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/error.h"
#include "platform/owned_count.h"
#include "platform/redis/backoff.h"
#include "platform/redis/options.h"

namespace platform::redis {

// What goes over a Connection: the client's pipelined commands, or one
// subscription. The connection calls these from its tasks, on the
// io_context's thread; none of them may suspend.
class Session {
 public:
  virtual ~Session() = default;

  // Whether a connection is wanted now. The connection dials while it is and
  // otherwise rests until Connection::Wake.
  virtual bool Wanted() const = 0;
  // The owner's own commands, sent on every new connection behind AUTH and
  // SELECT as part of its handshake (SUBSCRIBE).
  virtual std::vector<std::vector<std::string>> HandshakeCommands() const { return {}; }
  // A dial failed: connect, handshake, or their time limit.
  virtual void DialFailed(const Error& error) = 0;
  // The handshake is done; `unread` came right behind its last reply. An
  // error drops the connection.
  virtual Error Connected(std::string_view unread) = 0;
  // The connection is gone, after Connected.
  virtual void Lost(const Error& error) = 0;

  // Moves the bytes to write now into `out`; false when there are none.
  virtual bool PrepareWrite(std::string& out) = 0;
  // Bytes read from the server. An error drops the connection.
  virtual Error Feed(std::string_view bytes) = 0;
  // Once every options.ping_interval on an established connection; `heard`:
  // bytes arrived since the last call. An error drops the connection; a PING
  // the session queues goes out with its other writes (Connection::Wake).
  virtual Error HealthTick(bool heard) = 0;
};

// One connection to a Redis server, kept up by one run loop for one session.
// The loop dials (resolve, connect, the TLS handshake when options.tls is set,
// then AUTH when a password or an ACL user is set, SELECT when the database is
// non-zero and the owner's handshake commands in one write, waiting for
// every reply; all within options.connect_timeout, and any error reply fails
// the dial with the server's text; over TLS a PING when there is nothing
// else), then reads, writes and
// paces the health check for the session until the connection fails. While
// the session still wants a connection it then dials again after a backoff
// (Options: a few milliseconds doubling to about a second, with jitter),
// short again once the server has answered the session. Use it from the
// io_context's thread only; while its loop runs it keeps the session alive.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static std::shared_ptr<Connection> Create(boost::asio::any_io_executor ex, Options options,
                                            std::weak_ptr<Session> session);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The session may want a connection now, or has bytes to write.
  void Wake();
  // Drops the connection in use or being made with `error`; the loop goes on
  // as after any failure.
  void Drop(const Error& error);
  // The same, but the next dial, if the session wants one, is at once.
  void Reset(const Error& error);
  // Drops the connection for good.
  void Stop(const Error& error);

  // Connected and through the handshake.
  bool established() const;
  const Options& options() const { return options_; }
  std::uint64_t dials() const { return dials_.value(); }
  std::uint64_t connections() const { return connections_.value(); }

 private:
  struct Link;
  struct PassKey {};

 public:
  Connection(PassKey, boost::asio::any_io_executor ex, Options options,
             std::weak_ptr<Session> session);

 private:
  static boost::asio::awaitable<void> Run(std::shared_ptr<Connection> self,
                                          std::shared_ptr<Session> session);
  static boost::asio::awaitable<Error> Open(std::shared_ptr<Connection> self,
                                            std::shared_ptr<Link> link);
  static boost::asio::awaitable<Error> Read(std::shared_ptr<Connection> self,
                                            std::shared_ptr<Session> session,
                                            std::shared_ptr<Link> link);
  static boost::asio::awaitable<void> Write(std::shared_ptr<Session> session,
                                            std::shared_ptr<Link> link);
  static boost::asio::awaitable<void> Check(std::shared_ptr<Connection> self,
                                            std::shared_ptr<Session> session,
                                            std::shared_ptr<Link> link);
  static boost::asio::awaitable<void> Guard(std::shared_ptr<Connection> self,
                                            std::shared_ptr<Link> link);
  Error Establish(Session& session, const std::shared_ptr<Link>& link);

  boost::asio::any_io_executor executor_;
  Options options_;
  std::weak_ptr<Session> session_;
  std::shared_ptr<Link> link_;  // the connection being made or in use, if any
  Backoff backoff_;
  boost::asio::steady_timer pause_;  // the backoff between dials
  bool running_ = false;
  bool reset_ = false;
  bool stopped_ = false;
  OwnedCount dials_;  // read by the metrics from other threads
  OwnedCount connections_;
};

}  // namespace platform::redis
