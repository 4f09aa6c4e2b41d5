#include "platform/redis/subscriber.h"

#include <deque>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/log/log.h"
#include "platform/redis/backoff.h"
#include "platform/redis/command.h"
#include "platform/redis/dial.h"
#include "platform/redis/reply.h"

namespace platform::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

std::vector<std::vector<std::string>> SubscribeCommand(const std::string& channel) {
  return {{"SUBSCRIBE", channel}};
}

}  // namespace

struct Subscriber::Link {
  explicit Link(Connection connection)
      : conn(std::move(connection)), ping(conn.socket.get_executor()) {}

  Connection conn;
  asio::steady_timer ping;
  std::vector<char> in = std::vector<char>(16 * 1024);
  bool closed = false;
  bool awaiting_pong = false;
  bool heard = false;  // bytes arrived since the last health check
  Error failure = Error("redis: subscriber closed");

  void Fail(Error error) {
    if (closed) return;
    failure = std::move(error);
    closed = true;
    boost::system::error_code ignored;
    conn.socket.close(ignored);
    ping.cancel();
  }
};

struct Subscriber::State {
  explicit State(const asio::any_io_executor& ex) : ready(ex), space(ex), backoff(ex) {}

  std::deque<Message> buffer;
  std::size_t buffer_bytes = 0;
  asio::steady_timer ready;    // wakes consumers waiting in Next
  asio::steady_timer space;    // wakes the reader paused on a full buffer
  asio::steady_timer backoff;  // between attempts to subscribe again
  bool consumer_waiting = false;
  bool paused = false;
  bool started = false;
  bool closed = false;
  std::string channel;
  std::uint64_t subscriptions = 0;
  std::uint64_t losses = 0;
  std::shared_ptr<Link> link;
};

std::shared_ptr<Subscriber> Subscriber::Create(asio::any_io_executor ex, Options options) {
  return std::make_shared<Subscriber>(PassKey{}, std::move(ex), std::move(options));
}

Subscriber::Subscriber(PassKey, asio::any_io_executor ex, Options options)
    : executor_(std::move(ex)),
      options_(std::move(options)),
      state_(std::make_unique<State>(executor_)) {}

Subscriber::~Subscriber() = default;

std::size_t Subscriber::buffered() const { return state_->buffer.size(); }

std::size_t Subscriber::buffered_bytes() const { return state_->buffer_bytes; }

std::uint64_t Subscriber::subscriptions() const { return state_->subscriptions; }

std::uint64_t Subscriber::losses() const { return state_->losses; }

asio::awaitable<Error> Subscriber::Subscribe(std::string channel) {
  auto self = shared_from_this();
  State& st = *state_;
  if (st.closed) co_return Error("redis: subscriber closed");
  if (st.started) co_return Error("redis: already subscribed to " + st.channel);
  st.started = true;
  st.channel = channel;
  auto [conn, err] = co_await Dial(executor_, options_, SubscribeCommand(channel));
  if (!err.ok()) {
    st.started = false;
    co_return err;
  }
  if (st.closed) co_return Error("redis: subscriber closed");
  ++st.subscriptions;
  asio::co_spawn(executor_, Run(self, std::make_shared<Link>(std::move(conn))), asio::detached);
  co_return Error();
}

asio::awaitable<std::optional<Message>> Subscriber::Next() {
  auto self = shared_from_this();
  State& st = *state_;
  for (;;) {
    if (st.closed) co_return std::nullopt;
    if (!st.buffer.empty()) {
      Message message = std::move(st.buffer.front());
      st.buffer.pop_front();
      st.buffer_bytes -= message.channel.size() + message.payload.size();
      if (st.paused) st.space.cancel();
      co_return message;
    }
    st.consumer_waiting = true;
    st.ready.expires_at(asio::steady_timer::time_point::max());
    co_await st.ready.async_wait(kUse);
  }
}

void Subscriber::Close() {
  State& st = *state_;
  st.closed = true;
  if (st.link) st.link->Fail(Error("redis: subscriber closed"));
  st.buffer.clear();
  st.buffer_bytes = 0;
  st.ready.cancel();
  st.space.cancel();
  st.backoff.cancel();
}

asio::awaitable<void> Subscriber::Run(std::shared_ptr<Subscriber> self,
                                      std::shared_ptr<Link> link) {
  State& st = *self->state_;
  for (;;) {
    st.link = link;
    asio::co_spawn(self->executor_, HealthCheck(self, link), asio::detached);
    Error err = co_await Receive(self, link);
    link->Fail(err);
    st.link.reset();
    if (st.closed) co_return;
    // Messages published meanwhile are lost upstream; so are those of a
    // subscriber the server dropped for passing its pub/sub output limit.
    ++st.losses;
    log::Warn("redis: subscription to ", st.channel, " lost (", st.losses, " so far): ", err,
              "; subscribing again");
    link = co_await Resubscribe(self);
    if (!link) co_return;
    log::Info("redis: subscribed again to ", st.channel);
  }
}

asio::awaitable<std::shared_ptr<Subscriber::Link>> Subscriber::Resubscribe(
    std::shared_ptr<Subscriber> self) {
  State& st = *self->state_;
  Backoff delays(self->options_.reconnect_first, self->options_.reconnect_max);
  for (;;) {
    st.backoff.expires_after(delays.Next());
    co_await st.backoff.async_wait(kUse);
    if (st.closed) co_return nullptr;
    auto [conn, err] = co_await Dial(self->executor_, self->options_, SubscribeCommand(st.channel));
    if (st.closed) co_return nullptr;
    if (err.ok()) {
      ++st.subscriptions;
      co_return std::make_shared<Link>(std::move(conn));
    }
  }
}

asio::awaitable<Error> Subscriber::Receive(std::shared_ptr<Subscriber> self,
                                           std::shared_ptr<Link> link) {
  State& st = *self->state_;
  const auto full = [&st] {
    return st.buffer.size() >= kBufferCapacity || st.buffer_bytes >= kBufferBytes;
  };
  for (;;) {
    // Hand over what has been parsed while there is room; the rest stays in
    // the reader and the socket until the consumer catches up.
    while (!full()) {
      auto [event, err] = link->conn.reader.Next();
      if (!err.ok()) co_return err;
      if (!event) break;
      if (Error accept_err = self->Accept(*event, *link); !accept_err.ok()) co_return accept_err;
    }
    if (full()) {
      st.paused = true;
      st.space.expires_at(asio::steady_timer::time_point::max());
      co_await st.space.async_wait(kUse);
      st.paused = false;
      if (link->closed || st.closed) co_return link->failure;
      continue;
    }
    auto [ec, n] = co_await link->conn.socket.async_read_some(asio::buffer(link->in), kUse);
    if (link->closed || st.closed) co_return link->failure;
    if (ec) co_return Error("redis: connection lost");
    link->heard = true;
    link->conn.reader.Feed({link->in.data(), n});
  }
}

Error Subscriber::Accept(SubscriptionReader::Event& event, Link& link) {
  State& st = *state_;
  if (Message* message = std::get_if<Message>(&event)) {
    st.buffer_bytes += message->channel.size() + message->payload.size();
    st.buffer.push_back(std::move(*message));
    if (st.consumer_waiting) {
      st.consumer_waiting = false;
      st.ready.cancel();
    }
    return {};
  }
  Reply& reply = std::get<Reply>(event);
  if (reply.type == Reply::Type::Error) return Error(std::move(reply.str));
  if (reply.type == Reply::Type::Array && !reply.elements.empty() &&
      reply.elements[0].str == "pong") {
    link.awaiting_pong = false;
  }
  return {};
}

asio::awaitable<void> Subscriber::HealthCheck(std::shared_ptr<Subscriber> self,
                                              std::shared_ptr<Link> link) {
  State& st = *self->state_;
  std::string ping;
  AppendCommand(ping, {"PING"});
  for (;;) {
    link->ping.expires_after(self->options_.ping_interval);
    co_await link->ping.async_wait(kUse);
    if (link->closed) co_return;
    if (link->awaiting_pong) {
      // A whole interval without a byte while we were reading: the server or
      // the path to it is gone. A full buffer stops reading, so it does not count.
      if (!link->heard && !st.paused) {
        link->Fail(Error("redis: no reply to PING within " +
                         std::to_string(self->options_.ping_interval.count()) + " ms"));
        co_return;
      }
      link->heard = false;
      continue;
    }
    link->heard = false;
    link->awaiting_pong = true;
    auto [ec, n] = co_await asio::async_write(link->conn.socket, asio::buffer(ping), kUse);
    if (link->closed) co_return;
    if (ec) {
      link->Fail(Error("redis: connection lost"));
      co_return;
    }
  }
}

}  // namespace platform::redis
