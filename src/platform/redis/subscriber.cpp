#include "platform/redis/subscriber.h"

#include <deque>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log/log.h"
#include "platform/redis/command.h"
#include "platform/redis/reply.h"

namespace platform::redis {
namespace {

namespace asio = boost::asio;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct Subscriber::State {
  State(const asio::any_io_executor& ex, std::size_t max_payload)
      : ready(ex), first(ex), reader(max_payload) {}

  std::deque<Message> buffer;
  std::size_t buffer_bytes = 0;
  asio::steady_timer ready;  // wakes consumers waiting in Next
  asio::steady_timer first;  // wakes Subscribe once its first attempt is over
  bool consumer_waiting = false;
  bool started = false;
  bool closed = false;
  bool first_done = false;
  Error first_error;
  std::string channel;
  std::uint64_t subscriptions = 0;
  std::uint64_t losses = 0;
  SubscriptionReader reader;  // of the connection in use
  bool awaiting_pong = false;
  bool ping_pending = false;  // a PING for the writer
};

std::shared_ptr<Subscriber> Subscriber::Create(asio::any_io_executor ex, Options options) {
  auto subscriber = std::make_shared<Subscriber>(PassKey{}, ex, options);
  subscriber->connection_ = Connection::Create(std::move(ex), std::move(options), subscriber);
  return subscriber;
}

Subscriber::Subscriber(PassKey, asio::any_io_executor ex, Options options)
    : options_(std::move(options)), state_(std::make_unique<State>(ex, options_.max_payload)) {}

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
  st.first_done = false;
  st.channel = std::move(channel);
  connection_->Wake();
  while (!st.first_done && !st.closed) {
    st.first.expires_at(asio::steady_timer::time_point::max());
    co_await st.first.async_wait(kUse);
  }
  if (st.closed) co_return Error("redis: subscriber closed");
  co_return st.first_error;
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
      // Room again: first what the reader holds, then the socket.
      if (Error err = Drain(); !err.ok()) {
        connection_->Drop(err);
      } else if (!Full()) {
        connection_->ReadAgain();
      }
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
  connection_->Stop(Error("redis: subscriber closed"));
  st.buffer.clear();
  st.buffer_bytes = 0;
  st.ready.cancel();
  st.first.cancel();
}

bool Subscriber::Wanted() const { return state_->started && !state_->closed; }

std::vector<std::vector<std::string>> Subscriber::HandshakeCommands() const {
  return {{"SUBSCRIBE", state_->channel}};
}

void Subscriber::DialFailed(const Error& error) {
  State& st = *state_;
  // Only the first attempt reports; later ones are tried again in silence.
  if (st.first_done) return;
  st.first_done = true;
  st.first_error = error;
  st.started = false;
  st.first.cancel();
}

Error Subscriber::Connected(std::string_view unread) {
  State& st = *state_;
  ++st.subscriptions;
  st.reader = SubscriptionReader(options_.max_payload);
  st.awaiting_pong = false;
  st.ping_pending = false;
  if (!st.first_done) {
    st.first_done = true;
    st.first_error = Error();
    st.first.cancel();
  } else {
    log::Info("redis: subscribed again to ", st.channel);
  }
  st.reader.Feed(unread);
  return Drain();
}

void Subscriber::Lost(const Error& error) {
  State& st = *state_;
  st.reader = SubscriptionReader(options_.max_payload);
  if (st.closed) return;
  // Messages published meanwhile are lost upstream; so are those of a
  // subscriber the server dropped for passing its pub/sub output limit.
  ++st.losses;
  log::Warn("redis: subscription to ", st.channel, " lost (", st.losses, " so far): ", error,
            "; subscribing again");
}

bool Subscriber::PrepareWrite(std::string& out) {
  if (!std::exchange(state_->ping_pending, false)) return false;
  out.clear();
  AppendCommand(out, {"PING"});
  return true;
}

Error Subscriber::Feed(std::string_view bytes) {
  state_->reader.Feed(bytes);
  return Drain();
}

bool Subscriber::Full() const {
  return state_->buffer.size() >= kBufferCapacity || state_->buffer_bytes >= kBufferBytes;
}

bool Subscriber::ReadyToRead() const { return !Full(); }

Error Subscriber::HealthTick(bool heard) {
  State& st = *state_;
  if (st.awaiting_pong) {
    // A whole interval without a byte while we were reading: the server or
    // the path to it is gone. A full buffer stops reading, so it does not count.
    if (!heard && !Full()) {
      return Error("redis: no reply to PING within " +
                   std::to_string(options_.ping_interval.count()) + " ms");
    }
    return Error();
  }
  st.awaiting_pong = true;
  st.ping_pending = true;
  connection_->Wake();
  return Error();
}

Error Subscriber::Drain() {
  // What does not fit stays in the reader, and the rest in the socket, until
  // the consumer catches up.
  while (!Full()) {
    auto [event, err] = state_->reader.Next();
    if (!err.ok()) return err;
    if (!event) break;
    if (Error accept_err = Accept(*event); !accept_err.ok()) return accept_err;
  }
  return Error();
}

Error Subscriber::Accept(SubscriptionReader::Event& event) {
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
    st.awaiting_pong = false;
  }
  return {};
}

}  // namespace platform::redis
