#include "platform/redis/connection.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/redis/command.h"
#include "platform/redis/subscription_reader.h"
#include "platform/redis/tls.h"

namespace platform::redis {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBufferSize = 64 * 1024;

std::string Describe(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

// One attempt: a socket from its dial to its loss. Every task of the attempt
// holds it and ends once it is closed.
struct Connection::Link {
  Link(const asio::any_io_executor& ex, std::size_t max_payload)
      : socket(ex), resolver(ex), wake(ex), ping(ex), guard(ex), hello(max_payload) {}

  tcp::socket socket;
  std::optional<TlsStream> tls;  // over `socket`, when the server speaks TLS
  tcp::resolver resolver;
  asio::steady_timer wake;   // wakes the idle writer
  asio::steady_timer ping;   // paces the health check
  asio::steady_timer guard;  // bounds the dial
  Endpoint endpoint;
  SubscriptionReader hello;  // the handshake's replies
  std::size_t hello_left = 0;
  bool owner_hello = false;  // the handshake carries its owner's commands
  bool connected = false;    // the socket is connected
  bool secured = false;      // and through the TLS handshake, if any
  bool established = false;  // and through the handshake
  bool closed = false;
  bool writer_idle = false;
  bool heard = false;  // bytes arrived since the last health check
  std::string out;     // the batch being written
  std::vector<char> in = std::vector<char>(kReadBufferSize);
  Error failure;

  void Fail(const Error& error) {
    if (closed) return;
    closed = true;
    failure = error;
    boost::system::error_code ignored;
    socket.close(ignored);
    resolver.cancel();
    wake.cancel();
    ping.cancel();
    guard.cancel();
  }
};

std::shared_ptr<Connection> Connection::Create(asio::any_io_executor ex, Options options,
                                               std::weak_ptr<Session> session) {
  return std::make_shared<Connection>(PassKey{}, std::move(ex), std::move(options),
                                      std::move(session));
}

Connection::Connection(PassKey, asio::any_io_executor ex, Options options,
                       std::weak_ptr<Session> session)
    : executor_(std::move(ex)),
      options_(std::move(options)),
      session_(std::move(session)),
      backoff_(options_.reconnect_first, options_.reconnect_max),
      pause_(executor_) {}

Connection::~Connection() = default;

void Connection::Wake() {
  if (!running_) {
    auto session = session_.lock();
    if (!session || stopped_ || !session->Wanted()) return;
    running_ = true;
    asio::co_spawn(executor_, Run(shared_from_this(), std::move(session)), asio::detached);
  } else if (link_ && link_->writer_idle) {
    link_->writer_idle = false;
    link_->wake.cancel();
  }
}

void Connection::Drop(const Error& error) {
  if (link_) link_->Fail(error);
}

void Connection::Reset(const Error& error) {
  Drop(error);
  if (running_) reset_ = true;
  pause_.cancel();
}

void Connection::Stop(const Error& error) {
  stopped_ = true;
  Drop(error);
  pause_.cancel();
}

bool Connection::established() const { return link_ && link_->established && !link_->closed; }

asio::awaitable<void> Connection::Run(std::shared_ptr<Connection> self,
                                      std::shared_ptr<Session> session) {
  while (!self->stopped_ && session->Wanted()) {
    auto link = std::make_shared<Link>(self->executor_, self->options_.max_payload);
    self->link_ = link;
    self->dials_.Add();
    Error err = co_await Open(self, link);
    if (err.ok()) err = co_await Read(self, session, link);
    link->Fail(err);
    if (self->link_ == link) self->link_.reset();
    if (link->established) {
      session->Lost(link->failure);
    } else {
      session->DialFailed(link->failure);
    }
    if (self->stopped_) break;
    if (std::exchange(self->reset_, false)) continue;
    // After a failed dial the backoff holds even when nothing waits now (a
    // session that fails its commands at once): a command that comes
    // during the pause waits for its end rather than dialling at once.
    if (!session->Wanted() && link->established) break;
    self->pause_.expires_after(self->backoff_.Next());
    co_await self->pause_.async_wait(kUse);
    self->reset_ = false;
  }
  self->running_ = false;
}

asio::awaitable<Error> Connection::Open(std::shared_ptr<Connection> self,
                                        std::shared_ptr<Link> link) {
  link->endpoint = ParseAddress(self->options_.address);
  asio::co_spawn(self->executor_, Guard(self, link), asio::detached);
  const Endpoint& endpoint = link->endpoint;
  const std::string where = "dial tcp " + endpoint.text() + ": ";

  unsigned short port = 0;
  const char* port_end = endpoint.port.data() + endpoint.port.size();
  if (auto [end, ec] = std::from_chars(endpoint.port.data(), port_end, port);
      ec != std::errc() || end != port_end) {
    co_return Error(where + "invalid port");
  }
  std::vector<tcp::endpoint> targets;
  boost::system::error_code parse_ec;
  const auto ip = asio::ip::make_address(endpoint.host, parse_ec);
  if (!parse_ec) {
    targets.emplace_back(ip, port);
  } else {
    auto [ec, results] = co_await link->resolver.async_resolve(endpoint.host, endpoint.port, kUse);
    if (link->closed) co_return link->failure;
    if (ec) co_return Error(where + "lookup " + endpoint.host + ": " + Describe(ec));
    for (const auto& entry : results) targets.push_back(entry.endpoint());
  }

  // Each target by hand rather than by the range connect, which reports a socket
  // it could not open (no descriptor left) as "operation canceled".
  boost::system::error_code ec = asio::error::host_not_found;
  boost::system::error_code ignored;
  for (const auto& target : targets) {
    link->socket.close(ignored);
    if (link->socket.open(target.protocol(), ec); ec) break;  // no other target fares better
    std::tie(ec) = co_await link->socket.async_connect(target, kUse);
    if (link->closed) co_return link->failure;
    if (!ec) break;
  }
  if (ec) co_return Error(where + Describe(ec));
  // Pipelined small writes must not wait for the peer's delayed ACK.
  link->socket.set_option(tcp::no_delay(true), ignored);
  link->connected = true;

  if (TlsContext* tls = self->options_.tls.get()) {
    link->tls.emplace(link->socket, tls->context());
    const std::string failed = "redis: TLS handshake with " + endpoint.text() + ": ";
    if (Error err = tls->Prepare(*link->tls); !err.ok()) co_return err;
    auto [tls_ec] = co_await link->tls->async_handshake(TlsStream::client, kUse);
    if (link->closed) co_return link->failure;
    if (tls_ec) co_return Error(failed + tls->FailureCause(tls_ec, *link->tls));
    link->secured = true;
  }

  std::string hello;
  const Options& options = self->options_;
  if (!options.username.empty()) {
    AppendCommand(hello, {"AUTH", options.username, options.password});
    ++link->hello_left;
  } else if (!options.password.empty()) {
    AppendCommand(hello, {"AUTH", options.password});
    ++link->hello_left;
  }
  if (self->options_.database != 0) {
    AppendCommand(hello, {"SELECT", std::to_string(self->options_.database)});
    ++link->hello_left;
  }
  if (auto session = self->session_.lock()) {
    for (const auto& command : session->HandshakeCommands()) {
      AppendCommand(hello, command);
      ++link->hello_left;
      link->owner_hello = true;
    }
  }
  // A TLS 1.3 server refuses a client certificate only after the client's
  // side of the handshake is done: the connection counts once it answered.
  if (hello.empty() && link->tls) {
    AppendCommand(hello, {"PING"});
    ++link->hello_left;
  }
  if (hello.empty()) co_return Error();
  boost::system::error_code write_ec;
  std::size_t n = 0;
  if (link->tls) {
    std::tie(write_ec, n) = co_await asio::async_write(*link->tls, asio::buffer(hello), kUse);
  } else {
    std::tie(write_ec, n) = co_await asio::async_write(link->socket, asio::buffer(hello), kUse);
  }
  if (link->closed) co_return link->failure;
  // A TLS server that closed may have said why (an alert): the read finds it.
  if (write_ec && !link->tls) co_return Error("redis: connection lost during handshake");
  co_return Error();
}

asio::awaitable<void> Connection::Guard(std::shared_ptr<Connection> self,
                                        std::shared_ptr<Link> link) {
  link->guard.expires_after(self->options_.connect_timeout);
  co_await link->guard.async_wait(kUse);
  if (link->closed || link->established) co_return;
  const std::string where = link->endpoint.text();
  if (link->tls && !link->secured) {
    link->Fail(Error("redis: TLS handshake with " + where + " timed out"));
  } else {
    link->Fail(link->connected ? Error("redis: handshake with " + where + " timed out")
                               : Error("dial tcp " + where + ": i/o timeout"));
  }
}

Error Connection::Establish(Session& session, const std::shared_ptr<Link>& link) {
  link->established = true;
  link->guard.cancel();
  connections_.Add();
  // The server answered the owner's own commands: it works.
  if (link->owner_hello) backoff_.Reset();
  if (Error err = session.Connected(link->hello.TakeUnread()); !err.ok()) return err;
  return Error();
}

asio::awaitable<Error> Connection::Read(std::shared_ptr<Connection> self,
                                        std::shared_ptr<Session> session,
                                        std::shared_ptr<Link> link) {
  for (;;) {
    if (!link->established) {
      // The handshake's replies; whatever follows them is for the owner.
      while (link->hello_left > 0) {
        auto [event, err] = link->hello.Next();
        if (!err.ok()) co_return err;
        if (!event) break;
        Reply* reply = std::get_if<Reply>(&*event);
        // Messages come only after the confirmation of the subscription.
        if (reply == nullptr) co_return Error("redis: message before the handshake ended");
        if (reply->type == Reply::Type::Error) co_return Error(std::move(reply->str));
        --link->hello_left;
      }
      if (link->hello_left == 0) {
        if (Error err = self->Establish(*session, link); !err.ok()) co_return err;
        asio::co_spawn(self->executor_, Write(session, link), asio::detached);
        asio::co_spawn(self->executor_, Check(self, session, link), asio::detached);
        continue;
      }
    }
    boost::system::error_code ec;
    std::size_t n = 0;
    if (link->tls) {
      std::tie(ec, n) = co_await link->tls->async_read_some(asio::buffer(link->in), kUse);
    } else {
      std::tie(ec, n) = co_await link->socket.async_read_some(asio::buffer(link->in), kUse);
    }
    if (link->closed) co_return link->failure;
    if (ec) {
      if (link->established) co_return Error("redis: connection lost");
      if (!link->tls) co_return Error("redis: connection lost during handshake");
      // A TLS 1.3 server refuses the client's certificate here, after the
      // client's side of the TLS handshake.
      co_return Error("redis: TLS handshake with " + link->endpoint.text() + ": " +
                      self->options_.tls->FailureCause(ec, *link->tls));
    }
    if (!link->established) {
      link->hello.Feed({link->in.data(), n});
      continue;
    }
    if (Error err = session->Feed({link->in.data(), n}); !err.ok()) co_return err;
    // Replies that matched: the server works, so a later loss redials at once.
    link->heard = true;
    self->backoff_.Reset();
  }
}

asio::awaitable<void> Connection::Write(std::shared_ptr<Session> session,
                                        std::shared_ptr<Link> link) {
  for (;;) {
    if (link->closed) co_return;
    // Each TLS write is a record of its own, which the server reads and
    // answers on its own: what the tasks ready now would queue goes with it.
    if (link->tls) co_await asio::post(link->socket.get_executor(), asio::use_awaitable);
    if (link->closed) co_return;
    if (!session->PrepareWrite(link->out)) {
      link->writer_idle = true;
      link->wake.expires_at(asio::steady_timer::time_point::max());
      co_await link->wake.async_wait(kUse);
      link->writer_idle = false;
      continue;
    }
    boost::system::error_code ec;
    std::size_t n = 0;
    if (link->tls) {
      std::tie(ec, n) = co_await asio::async_write(*link->tls, asio::buffer(link->out), kUse);
    } else {
      std::tie(ec, n) = co_await asio::async_write(link->socket, asio::buffer(link->out), kUse);
    }
    if (link->closed) co_return;
    if (ec) {
      link->Fail(Error("redis: connection lost"));
      co_return;
    }
  }
}

asio::awaitable<void> Connection::Check(std::shared_ptr<Connection> self,
                                        std::shared_ptr<Session> session,
                                        std::shared_ptr<Link> link) {
  for (;;) {
    link->ping.expires_after(self->options_.ping_interval);
    co_await link->ping.async_wait(kUse);
    if (link->closed) co_return;
    if (Error err = session->HealthTick(std::exchange(link->heard, false)); !err.ok()) {
      link->Fail(err);
      co_return;
    }
  }
}

}  // namespace platform::redis
