#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/error.h"
#include "platform/redis/connection.h"
#include "platform/redis/options.h"
#include "platform/redis/reply.h"
#include "platform/redis/subscription_reader.h"

namespace platform::redis {

// One channel subscription on a connection of its own (see Connection).
// The socket is always read, so that the server never holds our backlog
// (it drops a subscriber whose output buffer passes its pub/sub limit, and
// with it everything published until it subscribes again). Messages wait in
// a backlog of at most options.backlog_messages of them or
// options.backlog_bytes (one message may pass the bytes); one that arrives
// while it is full is dropped and counted, and the drops are summed up in
// the log at most once per options.drop_report_interval while they go on,
// once after an interval without any, and at Close(). A payload longer than
// options.max_payload is handed on refused (its size and head only), and
// never held whole. A lost connection is made again and the channel
// subscribed again by itself (after the backoff of Options), logged and
// counted; a PING every options.ping_interval finds a connection that went
// silent within two intervals. Use it from the io_context's thread only; it
// stays alive until Close().
class Subscriber : public Session, public std::enable_shared_from_this<Subscriber> {
 public:
  // What a message counts for in the backlog's bytes: its channel name and
  // payload, and its place in the backlog.
  static std::size_t HeldBytes(const Message& message);

  static std::shared_ptr<Subscriber> Create(boost::asio::any_io_executor ex, Options options);
  ~Subscriber() override;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Connects (AUTH/SELECT as the client does), SUBSCRIBEs and waits for the
  // confirmation, within options.connect_timeout. The error of this first
  // attempt is returned; later re-subscriptions are silent. Call once.
  boost::asio::awaitable<Error> Subscribe(std::string channel);

  // The next message in arrival order; suspends while none is buffered.
  // nullopt only after Close().
  boost::asio::awaitable<std::optional<Message>> Next();
  // The next buffered message, without waiting; nullopt when none is.
  std::optional<Message> TryNext();

  // Ends the subscription: drops the connection and the messages in the
  // backlog (counted as dropped), and wakes a waiting Next() with nullopt.
  void Close();

  // Messages in the backlog, and their HeldBytes.
  std::size_t buffered() const;
  std::size_t buffered_bytes() const;
  // Messages read and dropped because the backlog was full, or at Close().
  std::uint64_t dropped() const;
  // Successful SUBSCRIBEs so far, the first one included.
  std::uint64_t subscriptions() const;
  // Subscriptions lost after they were made (each one's messages meanwhile are gone).
  std::uint64_t losses() const;

 private:
  struct State;
  struct PassKey {};

 public:
  Subscriber(PassKey, boost::asio::any_io_executor ex, Options options);

 private:
  // The connection's side: SUBSCRIBE in every handshake, messages into the
  // backlog, PINGs of the health check.
  bool Wanted() const override;
  std::vector<std::vector<std::string>> HandshakeCommands() const override;
  void DialFailed(const Error& error) override;
  Error Connected(std::string_view unread) override;
  void Lost(const Error& error) override;
  bool PrepareWrite(std::string& out) override;
  Error Feed(std::string_view bytes) override;
  Error HealthTick(bool heard) override;

  bool Full() const;
  // Moves everything the reader has parsed into the backlog, or drops it.
  Error Drain();
  Error Accept(SubscriptionReader::Event& event);
  void Drop();
  // Logs the drops of each interval while they go on.
  static boost::asio::awaitable<void> ReportDrops(std::shared_ptr<Subscriber> self);
  std::string BoundsText() const;

  Options options_;
  std::unique_ptr<State> state_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace platform::redis
