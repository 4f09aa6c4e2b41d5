#include "platform/redis/client.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/redis/cluster_client.h"
#include "platform/redis/command.h"
#include "platform/redis/command_durations.h"
#include "platform/redis/multiplexer.h"

namespace platform::redis {
namespace {

// What the connection reports is the store's failure, whatever it says,
// unless it already is a time limit's.
Error AsStoreFailure(const Error& error) {
  if (error.ok() || error.kind() == Error::Kind::kTimeout) return error;
  return Error::Store(error.message());
}

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Resumes the coroutine that issued the command.
template <typename Handler>
class HandlerRequest final : public Request {
 public:
  HandlerRequest(Handler handler, asio::any_io_executor fallback)
      : handler_(std::move(handler)), fallback_(std::move(fallback)) {}

  void Done(Reply reply, Error error) override {
    // Posted, never run inline: the caller resumes from the loop, not from
    // inside the parser or a failure sweep.
    auto ex = asio::get_associated_executor(handler_, fallback_);
    asio::post(ex, [handler = std::move(handler_),
                    result = std::pair{std::move(reply), std::move(error)}]() mutable {
      std::move(handler)(std::move(result));
    });
  }

 private:
  Handler handler_;
  asio::any_io_executor fallback_;
};

// The arguments of one command, each moved in: a braced list would copy
// every key and value once more.
template <typename... Parts>
std::vector<std::string> Args(Parts&&... parts) {
  std::vector<std::string> args;
  args.reserve(sizeof...(parts));
  (args.emplace_back(std::forward<Parts>(parts)), ...);
  return args;
}

std::string ScoreText(double score) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), score);
  return std::string(buffer, end);
}

}  // namespace

// Shared by the handle and the queued request, which may outlive each other.
struct PendingReply::State {
  asio::any_io_executor executor;
  std::optional<std::pair<Reply, Error>> result;
  std::unique_ptr<Request> waiter;  // a HandlerRequest once Wait suspends

  void Complete(Reply reply, Error error) {
    if (waiter) {
      waiter->Done(std::move(reply), std::move(error));
    } else {
      result.emplace(std::move(reply), std::move(error));
    }
  }
};

// The outcomes of one executed pipeline, filled in by its commands' requests
// in any order; the last one in completes it.
class PipelineRun {
 public:
  explicit PipelineRun(std::size_t commands) : replies_(commands), remaining_(commands) {}
  virtual ~PipelineRun() = default;
  PipelineRun(const PipelineRun&) = delete;
  PipelineRun& operator=(const PipelineRun&) = delete;

  void Complete(std::size_t index, Reply reply, Error error) {
    replies_[index] = {std::move(reply), std::move(error)};
    if (--remaining_ == 0) Finish(std::move(replies_));
  }

 protected:
  virtual void Finish(PipelineReplies replies) = 0;

 private:
  PipelineReplies replies_;
  std::size_t remaining_;
};

namespace {

// Resumes the coroutine that executed the pipeline, posted as HandlerRequest does.
template <typename Handler>
class HandlerPipelineRun final : public PipelineRun {
 public:
  HandlerPipelineRun(std::size_t commands, Handler handler, asio::any_io_executor fallback)
      : PipelineRun(commands), handler_(std::move(handler)), fallback_(std::move(fallback)) {}

  void Finish(PipelineReplies replies) override {
    auto ex = asio::get_associated_executor(handler_, fallback_);
    asio::post(ex, [handler = std::move(handler_), replies = std::move(replies)]() mutable {
      std::move(handler)(std::move(replies));
    });
  }

 private:
  Handler handler_;
  asio::any_io_executor fallback_;
};

// One command of an executed pipeline.
class PipelineSlot final : public Request {
 public:
  PipelineSlot(std::shared_ptr<PipelineRun> run, std::size_t index)
      : run_(std::move(run)), index_(index) {}
  void Done(Reply reply, Error error) override {
    run_->Complete(index_, std::move(reply), std::move(error));
  }

 private:
  std::shared_ptr<PipelineRun> run_;
  std::size_t index_;
};

class PendingRequest final : public Request {
 public:
  explicit PendingRequest(std::shared_ptr<PendingReply::State> state) : state_(std::move(state)) {}
  void Done(Reply reply, Error error) override {
    state_->Complete(std::move(reply), std::move(error));
  }

 private:
  std::shared_ptr<PendingReply::State> state_;
};

}  // namespace

asio::awaitable<std::pair<Reply, Error>> PendingReply::Wait() {
  if (state_->result) co_return std::move(*state_->result);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::pair<Reply, Error>)>(
      // A raw pointer: the handle, and so the state, outlives the wait, and
      // GCC 12 may destroy a temporary inside co_await twice.
      [state = state_.get()](auto handler) {
        state->waiter = std::make_unique<HandlerRequest<decltype(handler)>>(std::move(handler),
                                                                            state->executor);
      },
      asio::use_awaitable);
}

std::pair<PendingReply, std::function<void(Reply, Error)>> PendingReply::Deferred(
    asio::any_io_executor ex) {
  auto state = std::make_shared<PendingReply::State>();
  state->executor = std::move(ex);
  return {PendingReply(state), [state](Reply reply, Error error) {
            state->Complete(std::move(reply), std::move(error));
          }};
}

// A request whose outcome nobody reads: the health check's PING. A missing
// answer is seen by the deadline; the reply itself tells nothing more.
class IgnoredRequest final : public Request {
 public:
  void Done(Reply, Error) override {}
};

// The reply to the HELLO each connection asks first: the server's version.
class HelloRequest final : public Request {
 public:
  explicit HelloRequest(std::weak_ptr<Client> client, ServerVersion* version)
      : client_(std::move(client)), version_(version) {}
  void Done(Reply reply, Error) override {
    if (client_.lock()) *version_ = VersionOfHello(reply);
  }

 private:
  std::weak_ptr<Client> client_;
  ServerVersion* version_;
};

ServerVersion VersionOfHello(const Reply& reply) {
  if (reply.type != Reply::Type::Array) return {};
  for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
    if (reply.elements[i].str != "version") continue;
    const std::string& text = reply.elements[i + 1].str;
    ServerVersion v;
    const char* end = text.data() + text.size();
    auto [dot, ec] = std::from_chars(text.data(), end, v.major);
    if (ec != std::errc() || dot == end || *dot != '.') return {};
    if (std::from_chars(dot + 1, end, v.minor).ec != std::errc()) return {};
    return v;
  }
  return {};
}

std::shared_ptr<Client> Client::Create(asio::any_io_executor ex, Options options) {
  auto client = std::make_shared<Client>(PassKey{}, ex, options);
  if (options.cluster) {
    Options node = options;
    node.cluster = false;
    client->cluster_ = ClusterClient::Create(ex, std::move(node), options.cluster_seeds);
  }
  client->connection_ = Connection::Create(std::move(ex), std::move(options), client);
  return client;
}

Client::Client(PassKey, asio::any_io_executor ex, Options options)
    : executor_(std::move(ex)),
      options_(std::move(options)),
      mux_(std::make_unique<Multiplexer>()),
      watchdog_(executor_) {}

Client::~Client() = default;

asio::awaitable<std::pair<Reply, Error>> Client::Command(std::vector<std::string> args) {
  if (cluster_) return cluster_->Command(std::move(args));
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::pair<Reply, Error>)>(
      [self = shared_from_this()](auto handler, std::vector<std::string> args) {
        using Handler = decltype(handler);
        self->Enqueue(std::move(args), std::make_unique<HandlerRequest<Handler>>(std::move(handler),
                                                                                 self->executor_));
      },
      asio::use_awaitable, std::move(args));
}

Error Client::Refusal(std::size_t args) const {
  if (args == 0) return Error("redis: empty command");
  if (mux_->pending() >= options_.queue_limit) {
    return Error("redis: " + std::to_string(options_.queue_limit) + " commands queued already");
  }
  return Error();
}

void Client::Enqueue(std::vector<std::string> args, std::unique_ptr<Request> request) {
  if (Error err = Refusal(args.size()); !err.ok()) {
    refused_.Add();
    request->Done(Reply{}, std::move(err));
    return;
  }
  request = Timed(std::move(request), args.front());
  mux_->Add(args, std::move(request), Clock::now() + options_.command_timeout);
  Queued();
}

std::unique_ptr<Request> Client::Timed(std::unique_ptr<Request> request,
                                       std::string_view command) const {
  if (options_.command_durations) request->TimeIn(options_.command_durations->For(command));
  return request;
}

PendingReply Client::Submit(std::initializer_list<std::string_view> args) {
  return Submit(std::span<const std::string_view>(args.begin(), args.size()));
}

PendingReply Client::Submit(std::span<const std::string_view> args) {
  if (cluster_) return cluster_->Submit(args);
  auto state = std::make_shared<PendingReply::State>();
  state->executor = executor_;
  if (Error err = Refusal(args.size()); !err.ok()) {
    refused_.Add();
    state->result.emplace(Reply{}, std::move(err));
    return PendingReply(std::move(state));
  }
  mux_->Add(args, Timed(std::make_unique<PendingRequest>(state), args.front()),
            Clock::now() + options_.command_timeout);
  Queued();
  return PendingReply(std::move(state));
}

asio::awaitable<PipelineReplies> Client::Execute(Pipeline pipeline) {
  if (cluster_) return cluster_->Execute(std::move(pipeline));
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(PipelineReplies)>(
      [self = shared_from_this()](auto handler, Pipeline pipeline) {
        using Handler = decltype(handler);
        auto run = std::make_shared<HandlerPipelineRun<Handler>>(
            pipeline.size(), std::move(handler), self->executor_);
        if (pipeline.empty()) {
          run->Finish(PipelineReplies{});
          return;
        }
        self->EnqueuePipeline(pipeline, run);
      },
      asio::use_awaitable, std::move(pipeline));
}

void Client::EnqueuePipeline(const Pipeline& pipeline, const std::shared_ptr<PipelineRun>& run) {
  const auto deadline = Clock::now() + options_.command_timeout;
  const std::string_view bytes = pipeline.bytes();
  std::size_t offset = 0;
  bool queued = false;
  for (std::size_t i = 0; i < pipeline.size(); ++i) {
    const std::string_view command = bytes.substr(offset, pipeline.lengths()[i]);
    offset += command.size();
    auto slot = std::make_unique<PipelineSlot>(run, i);
    // Each command is refused or queued on its own, as one of Submit would be.
    if (Error err = Refusal(command.empty() ? 0 : 1); !err.ok()) {
      refused_.Add();
      slot->Done(Reply{}, std::move(err));
      continue;
    }
    mux_->AddEncoded(command, Timed(std::move(slot), CommandName(command)), deadline);
    queued = true;
  }
  if (queued) Queued();
}

void Client::Queued() {
  if (!watching_) {
    watching_ = true;
    asio::co_spawn(executor_, Watchdog(shared_from_this()), asio::detached);
  }
  // While a redial is pending the command waits for it, up to its deadline.
  connection_->Wake();
}

void Client::Close() {
  if (cluster_) cluster_->Close();
  connection_->Reset(Error("redis: client closed"));
  mux_->FailAll(Error("redis: client closed"));
  watchdog_.cancel();
}

Client::Stats Client::stats() const {
  if (cluster_) return cluster_->stats();
  return Stats{mux_->commands() - pings_.value() - hellos_.value(), mux_->writes(),
               connection_->connections(), connection_->dials(),
               mux_->failures() + refused_.value()};
}

ServerVersion Client::server_version() const {
  return cluster_ ? cluster_->server_version() : version_;
}

bool Client::Wanted() const { return mux_->HasWaiting(); }

void Client::DialFailed(const Error& error) {
  // The queued commands wait for a later dial, up to their deadlines, and
  // then fail with this error; or, when asked for, fail now: nothing is in
  // flight without a connection, so none of them was sent.
  last_dial_error_ = AsStoreFailure(error);
  if (options_.fail_unsent_on_dial_error) mux_->FailAll(Error::Unsent(error.message()));
}

Error Client::Connected(std::string_view unread) {
  last_dial_error_ = Error();
  // Asked behind the commands that waited for this connection: those already
  // chose their commands without it. Redis before 6.0 answers with an error,
  // which leaves the version unknown.
  const std::string_view hello[] = {"HELLO", "2"};
  mux_->Add(std::span<const std::string_view>(hello),
            std::make_unique<HelloRequest>(weak_from_this(), &version_),
            Clock::now() + options_.command_timeout);
  hellos_.Add();
  Queued();
  return unread.empty() ? Error() : mux_->Feed(unread);
}

void Client::Lost(const Error& error) {
  version_ = ServerVersion{};  // the next connection may reach another server
  // Commands queued after the last write were never sent; they go out on a
  // new connection, which is what the next command would do anyway.
  mux_->FailInFlight(AsStoreFailure(error));
}

bool Client::HoldsWrite() const {
  // The server reads, runs and answers each write on its own, at a cost per
  // write (over TLS a high one), and each write and its replies wake both
  // sides: while one is unanswered the next commands gather, so that under
  // load each write carries what arrived during a round trip.
  return mux_->written() > 0 && mux_->unwritten_bytes() < kGatherBytes;
}

bool Client::PrepareWrite(std::string& out) {
  if (HoldsWrite()) return false;
  return mux_->PrepareWrite(out);
}

Error Client::Feed(std::string_view bytes) {
  Error err = mux_->Feed(bytes);
  // The replies a gathering write waited for are in: it goes out now.
  if (mux_->written() == 0 && mux_->unwritten_bytes() > 0) connection_->Wake();
  return err;
}

Error Client::HealthTick(bool heard) {
  if (heard || mux_->pending() != 0) return Error();
  // An empty queue, so this deadline does not come before an earlier one's.
  const auto deadline = std::min(options_.ping_interval, options_.command_timeout);
  const std::string_view ping[] = {"PING"};
  mux_->Add(std::span<const std::string_view>(ping), std::make_unique<IgnoredRequest>(),
            Clock::now() + deadline);
  pings_.Add();
  Queued();
  return Error();
}

asio::awaitable<void> Client::Watchdog(std::shared_ptr<Client> self) {
  // Deadlines grow along the queue, so the oldest command's is the next one due.
  while (auto deadline = self->mux_->OldestDeadline()) {
    self->watchdog_.expires_at(*deadline);
    co_await self->watchdog_.async_wait(kUse);
    const bool connected = self->connection_->established();
    const Error waiting_error = !connected && !self->last_dial_error_.ok()
                                    ? self->last_dial_error_
                                    : Error::Timeout("redis: command timeout");
    if (self->mux_->Expire(Clock::now(), waiting_error)) {
      self->connection_->Drop(Error::Timeout("redis: command timeout"));
    }
  }
  self->watching_ = false;
}

asio::awaitable<std::pair<std::string, Error>> Client::Ping() {
  std::vector<std::string> args = Args("PING");
  co_return ReadReply<std::string>(co_await Command(std::move(args)), "PING");
}

asio::awaitable<std::pair<std::string, Error>> Client::Get(std::string key) {
  std::vector<std::string> args = Args("GET", std::move(key));
  co_return ReadReply<std::string>(co_await Command(std::move(args)), "GET");
}

asio::awaitable<Error> Client::Set(std::string key, std::string value,
                                   std::chrono::seconds expiry) {
  std::vector<std::string> args =
      expiry.count() != 0
          ? Args("SET", std::move(key), std::move(value), "EX", std::to_string(expiry.count()))
          : Args("SET", std::move(key), std::move(value));
  auto [reply, err] = co_await Command(std::move(args));
  co_return err;
}

asio::awaitable<std::pair<std::string, Error>> Client::GetSet(std::string key, std::string value) {
  std::vector<std::string> args = Args("GETSET", std::move(key), std::move(value));
  co_return ReadReply<std::string>(co_await Command(std::move(args)), "GETSET");
}

asio::awaitable<std::pair<bool, Error>> Client::Expire(std::string key, std::chrono::seconds ttl) {
  std::vector<std::string> args = Args("EXPIRE", std::move(key), std::to_string(ttl.count()));
  auto [n, err] = ReadReply<std::int64_t>(co_await Command(std::move(args)), "EXPIRE");
  co_return std::pair{n == 1, std::move(err)};
}

asio::awaitable<std::pair<std::int64_t, Error>> Client::Exists(std::string key) {
  std::vector<std::string> args = Args("EXISTS", std::move(key));
  co_return ReadReply<std::int64_t>(co_await Command(std::move(args)), "EXISTS");
}

asio::awaitable<std::pair<std::int64_t, Error>> Client::ZAdd(std::string key, double score,
                                                             std::string member) {
  std::vector<std::string> args = Args("ZADD", std::move(key), ScoreText(score), std::move(member));
  co_return ReadReply<std::int64_t>(co_await Command(std::move(args)), "ZADD");
}

asio::awaitable<std::pair<std::vector<std::string>, Error>> Client::ZRevRangeByScore(
    std::string key, std::string max, std::string min, std::int64_t offset, std::int64_t count) {
  std::vector<std::string> args =
      Args("ZREVRANGEBYSCORE", std::move(key), std::move(max), std::move(min));
  if (count != 0) {
    args.emplace_back("LIMIT");
    args.push_back(std::to_string(offset));
    args.push_back(std::to_string(count));
  }
  co_return ReadReply<std::vector<std::string>>(co_await Command(std::move(args)),
                                                "ZREVRANGEBYSCORE");
}

asio::awaitable<std::pair<std::int64_t, Error>> Client::ZRemRangeByScore(std::string key,
                                                                         std::string min,
                                                                         std::string max) {
  std::vector<std::string> args =
      Args("ZREMRANGEBYSCORE", std::move(key), std::move(min), std::move(max));
  co_return ReadReply<std::int64_t>(co_await Command(std::move(args)), "ZREMRANGEBYSCORE");
}

asio::awaitable<std::pair<std::vector<std::optional<std::string>>, Error>> Client::MGet(
    std::vector<std::string> keys) {
  keys.insert(keys.begin(), "MGET");
  co_return ReadReply<std::vector<std::optional<std::string>>>(co_await Command(std::move(keys)),
                                                               "MGET");
}

}  // namespace platform::redis
