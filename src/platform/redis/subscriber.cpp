/*
 * Keeps one channel subscribed over a Connection and queues its messages in a bounded backlog for
 * a consumer coroutine. Subscribe wakes the connection and waits for the outcome of the first
 * attempt; from then on bytes go from Feed through the SubscriptionReader, Drain and Accept into
 * the buffer, where Next and TryNext take messages out. Coroutines and callbacks share one State
 * without locks, so they must run on one thread. Two of its timers serve as signals: a waiter
 * sleeps on an expiry at the end of time, and cancel() wakes it to test the flags again.
 */
#include "platform/redis/subscriber.h"

#include <deque>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log/log.h"
#include "platform/redis/command.h"
#include "platform/redis/reply.h"

namespace platform::redis {
namespace {

namespace asio = boost::asio;
// A cancelled wait comes back as an error code in a tuple instead of an exception. Cancelling is
// the ordinary way to wake a waiter here, so the result is ignored and the flags are tested.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Whole seconds are shortened, anything else stays in milliseconds: 5000 gives "5 s", 1500 gives
// "1500 ms".
std::string DurationText(std::chrono::milliseconds interval) {
  if (interval.count() % 1000 == 0) return std::to_string(interval.count() / 1000) + " s";
  return std::to_string(interval.count()) + " ms";
}

}  // namespace

struct Subscriber::State {
  State(const asio::any_io_executor& ex, std::size_t max_payload)
      : ready(ex), first(ex), report(ex), reader(max_payload) {}

  std::deque<Message> buffer;  // the backlog
  std::size_t buffer_bytes = 0;
  asio::steady_timer ready;   // wakes consumers waiting in Next
  asio::steady_timer first;   // wakes Subscribe once its first attempt is over
  asio::steady_timer report;  // paces the summaries of drops
  std::uint64_t dropped = 0;
  std::uint64_t reported = 0;  // of those, already in a summary
  bool reporting = false;      // ReportDrops runs
  // Set by Next before it sleeps, so that Accept cancels the timer only when there is someone to
  // wake.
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

// The connection is given a shared_ptr to its session, which exists only once the constructor is
// done, so connection_ is filled in afterwards.
std::shared_ptr<Subscriber> Subscriber::Create(asio::any_io_executor ex, Options options) {
  auto subscriber = std::make_shared<Subscriber>(PassKey{}, ex, options);
  subscriber->connection_ = Connection::Create(std::move(ex), std::move(options), subscriber);
  return subscriber;
}

Subscriber::Subscriber(PassKey, asio::any_io_executor ex, Options options)
    : options_(std::move(options)), state_(std::make_unique<State>(ex, options_.max_payload)) {}

Subscriber::~Subscriber() = default;

std::size_t Subscriber::HeldBytes(const Message& message) {
  return sizeof(Message) + message.channel.size() + message.payload.size();
}

std::size_t Subscriber::buffered() const { return state_->buffer.size(); }

std::size_t Subscriber::buffered_bytes() const { return state_->buffer_bytes; }

std::uint64_t Subscriber::subscriptions() const { return state_->subscriptions; }

std::uint64_t Subscriber::losses() const { return state_->losses; }

std::uint64_t Subscriber::dropped() const { return state_->dropped; }

asio::awaitable<Error> Subscriber::Subscribe(std::string channel) {
  auto self = shared_from_this();
  State& st = *state_;
  if (st.closed) co_return Error("redis: subscriber closed");
  if (st.started) co_return Error("redis: already subscribed to " + st.channel);
  // Set before Wake, since Wanted and HandshakeCommands read these fields. Clearing first_done
  // allows another try after a failed one: DialFailed leaves it true and resets started.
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

std::optional<Message> Subscriber::TryNext() {
  State& st = *state_;
  if (st.closed || st.buffer.empty()) return std::nullopt;
  Message message = std::move(st.buffer.front());
  st.buffer.pop_front();
  // Moving a message out keeps its sizes, so this subtracts exactly what Accept added.
  st.buffer_bytes -= HeldBytes(message);
  return message;
}

asio::awaitable<std::optional<Message>> Subscriber::Next() {
  auto self = shared_from_this();
  State& st = *state_;
  for (;;) {
    if (st.closed) co_return std::nullopt;
    if (auto message = TryNext()) co_return message;
    st.consumer_waiting = true;
    st.ready.expires_at(asio::steady_timer::time_point::max());
    co_await st.ready.async_wait(kUse);
  }
}

void Subscriber::Close() {
  State& st = *state_;
  // Goes first, so that whatever looks at the state from here on, Lost or a waiter woken below,
  // finds the subscriber closed.
  st.closed = true;
  connection_->Stop(Error("redis: subscriber closed"));
  const std::size_t unread = st.buffer.size();
  // Unread messages join the drops before the summary: with dropped 7, reported 5 and 3 unread,
  // dropped becomes 10 and the log tells of 5 since the last summary, 3 of them unread.
  st.dropped += unread;
  if (st.dropped > st.reported) {
    log::Warn("subscription ", st.channel, " closed: ", st.dropped - st.reported,
              " messages dropped since the last summary, ", unread,
              " of them unread in the backlog; ", st.dropped, " in all");
    st.reported = st.dropped;
  }
  st.buffer.clear();
  st.buffer_bytes = 0;
  st.ready.cancel();
  st.first.cancel();
  st.report.cancel();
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
  // A half-received frame or an unanswered PING belongs to the previous connection. If
  // awaiting_pong stayed set, HealthTick would wait for an answer that cannot come on this one.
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

// True when `out` holds something to send. The flag is cleared as it is read, so a request by
// HealthTick yields one PING.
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

// Tested before a message is added: with a bound of 1000 bytes and 990 held, a message counting
// 300 is still taken, making 1290, and the next one is dropped.
bool Subscriber::Full() const {
  return state_->buffer.size() >= options_.backlog_messages ||
         state_->buffer_bytes >= options_.backlog_bytes;
}

Error Subscriber::HealthTick(bool heard) {
  State& st = *state_;
  // While a PONG is outstanding, any byte heard is enough to keep the connection, and no second
  // PING is asked for until the PONG arrives.
  if (st.awaiting_pong) {
    // A whole interval without a byte: the server or the path to it is gone.
    if (!heard) {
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
  for (;;) {
    auto [event, err] = state_->reader.Next();
    if (!err.ok()) return err;
    if (!event) return Error();
    if (Error accept_err = Accept(*event); !accept_err.ok()) return accept_err;
  }
}

Error Subscriber::Accept(SubscriptionReader::Event& event) {
  State& st = *state_;
  if (Message* message = std::get_if<Message>(&event)) {
    if (Full()) {
      Drop();
      return {};
    }
    st.buffer_bytes += HeldBytes(*message);
    st.buffer.push_back(std::move(*message));
    if (st.consumer_waiting) {
      st.consumer_waiting = false;
      st.ready.cancel();
    }
    return {};
  }
  Reply& reply = std::get<Reply>(event);
  // Passed up through Drain to the caller of Feed or Connected. Other replies, such as the
  // SUBSCRIBE confirmation, need no action, apart from the PONG, which comes as an array while
  // subscribed.
  if (reply.type == Reply::Type::Error) return Error(std::move(reply.str));
  if (reply.type == Reply::Type::Array && !reply.elements.empty() &&
      reply.elements[0].str == "pong") {
    st.awaiting_pong = false;
  }
  return {};
}

void Subscriber::Drop() {
  State& st = *state_;
  ++st.dropped;
  if (st.reporting) return;
  st.reporting = true;
  log::Warn("subscription ", st.channel, " backlog full at ", BoundsText(),
            ": messages are dropped until it has room");
  // The coroutine holds a shared_ptr, so State outlives its wait; `reporting` keeps it to one at a
  // time.
  asio::co_spawn(st.report.get_executor(), ReportDrops(shared_from_this()), asio::detached);
}

asio::awaitable<void> Subscriber::ReportDrops(std::shared_ptr<Subscriber> self) {
  State& st = *self->state_;
  const std::string interval = DurationText(self->options_.drop_report_interval);
  for (;;) {
    st.report.expires_after(self->options_.drop_report_interval);
    co_await st.report.async_wait(kUse);
    if (st.closed) break;  // Close summed up the rest
    // After 5 drops in the first interval this is 5; if none follow, the next round finds 0, says
    // so in the log and ends, and a later drop starts a new coroutine.
    const std::uint64_t recent = st.dropped - st.reported;
    st.reported = st.dropped;
    if (recent == 0) {
      log::Info("subscription ", st.channel, " backlog: no message dropped in the last ", interval,
                ", ", st.dropped, " in all");
      break;
    }
    log::Warn("subscription ", st.channel, " backlog full at ", self->BoundsText(), ": ", recent,
              " messages dropped in the last ", interval, ", ", st.dropped, " in all");
  }
  st.reporting = false;
}

std::string Subscriber::BoundsText() const {
  return std::to_string(options_.backlog_messages) + " messages or " +
         std::to_string(options_.backlog_bytes) + " bytes";
}

}  // namespace platform::redis
