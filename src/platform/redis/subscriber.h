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
// Messages are buffered up to kBufferCapacity of them or kBufferBytes of
// payload, whichever comes first; while the buffer is full the socket is not
// read, so nothing is dropped here. A payload longer than options.max_payload
// is handed on refused (its size and head only), and never held whole. A
// lost connection is made again and the channel subscribed again by itself
// (after the backoff of Options), logged and counted; a PING every
// options.ping_interval finds a connection that went silent within two
// intervals. Use it from the io_context's thread only; it stays alive until
// Close().
class Subscriber : public Session, public std::enable_shared_from_this<Subscriber> {
 public:
  static constexpr std::size_t kBufferCapacity = 100;
  // Reached, the buffer takes no more; one message may pass it.
  static constexpr std::size_t kBufferBytes = 1 << 20;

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

  // Ends the subscription: drops the connection and the buffered messages,
  // and wakes a waiting Next() with nullopt.
  void Close();

  std::size_t buffered() const;
  // Bytes of channel names and payloads in the buffer.
  std::size_t buffered_bytes() const;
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
  // buffer, PINGs of the health check.
  bool Wanted() const override;
  std::vector<std::vector<std::string>> HandshakeCommands() const override;
  void DialFailed(const Error& error) override;
  Error Connected(std::string_view unread) override;
  void Lost(const Error& error) override;
  bool PrepareWrite(std::string& out) override;
  Error Feed(std::string_view bytes) override;
  bool ReadyToRead() const override;
  Error HealthTick(bool heard) override;

  bool Full() const;
  // Moves what the reader has parsed into the buffer while there is room.
  Error Drain();
  Error Accept(SubscriptionReader::Event& event);

  Options options_;
  std::unique_ptr<State> state_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace platform::redis
