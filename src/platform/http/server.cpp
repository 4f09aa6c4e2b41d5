/*
 * Serves GET and HEAD requests over HTTP/1.1 through a caller's handler. Listen binds the socket
 * and starts Accept, which starts a Serve coroutine for each connection it admits; Serve reads
 * requests in a loop and moves its connection to the end of a shared list after an answer. That
 * order lets EvictIdle close the longest waiting connection when the list is full. The coroutines
 * hold the shared State, so it outlives the Server object while they run. The list has no lock, so
 * they must not run in parallel.
 */
#include "platform/http/server.h"

#include <algorithm>
#include <list>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/http/client.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Operators' requests are a line and a few headers.
constexpr std::size_t kMaxRequestBytes = 8 * 1024;
}  // namespace

struct Server::State : std::enable_shared_from_this<State> {
  // One accepted connection; `answering` from a complete request until its
  // answer is written, when it must not be closed to make room.
  struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    bool answering = false;
    bool evicted = false;  // closed to make room, and no longer listed
    // Its position in `connections`. A std::list iterator survives splicing and the removal of
    // other entries, so it stays usable until this entry itself is erased.
    std::list<std::shared_ptr<Connection>>::iterator place;
  };

  State(asio::any_io_executor ex, Handler h, ServerOptions o)
      : acceptor(ex), handler(std::move(h)), options(o) {}

  tcp::acceptor acceptor;
  Handler handler;
  ServerOptions options;
  // The open connections, the one that has waited longest for a request first.
  std::list<std::shared_ptr<Connection>> connections;

  asio::awaitable<void> Accept() {
    // Keeps the State alive while the coroutine is suspended, even after the Server object is
    // gone.
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      // The second test catches an accept that finished just as Close shut the acceptor.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;  // e.g. out of descriptors for a moment: the next accept may pass
      // Every one answering: the socket closes as it goes.
      if (connections.size() >= options.max_connections && !EvictIdle()) continue;
      auto connection = std::make_shared<Connection>(std::move(socket));
      // The position must be stored before Serve starts, because Serve uses it to move and to
      // remove the entry.
      connection->place = connections.insert(connections.end(), connection);
      asio::co_spawn(acceptor.get_executor(), Serve(std::move(connection)), asio::detached);
    }
  }

  // Closes the connection that has waited longest for a request, whose pending
  // read then ends; false when every connection is answering.
  bool EvictIdle() {
    // Entries not answering stand in the order they began to wait, so the first match has waited
    // longest.
    const auto idle = std::ranges::find_if(
        connections, [](const std::shared_ptr<Connection>& c) { return !c->answering; });
    if (idle == connections.end()) return false;
    (*idle)->evicted = true;
    (*idle)->stream.close();
    // Serve holds its own pointer, so the object survives this. When its read fails it sees
    // `evicted` and leaves the list alone, as `place` is no longer valid.
    connections.erase(idle);
    return true;
  }

  asio::awaitable<void> Serve(std::shared_ptr<Connection> connection) {
    auto self = shared_from_this();
    // Unlisted however the coroutine ends, unless eviction already did it.
    struct Listed {
      ~Listed() {
        if (!connection.evicted) connections.erase(connection.place);
      }
      std::list<std::shared_ptr<Connection>>& connections;
      Connection& connection;
    } listed{connections, *connection};
    beast::tcp_stream& stream = connection->stream;
    // Lives outside the loop because a read may take in the start of the next request. Its maximum
    // size also caps what one connection can make the server hold.
    beast::flat_buffer buffer(kMaxRequestBytes);
    for (;;) {
      const auto waiting_since = std::chrono::steady_clock::now();
      const auto request_deadline = waiting_since + options.request_timeout;
      // New for each request, since a parser handles one message. The header read and the full
      // read below share it.
      beast::http::request_parser<beast::http::string_body> parser;
      parser.header_limit(kMaxRequestBytes);
      parser.body_limit(kMaxRequestBytes);
      // A connection waiting for its next request is under this limit too, so a silent client is
      // dropped after header_timeout, or request_timeout if that is shorter.
      stream.expires_at(std::min(waiting_since + options.header_timeout, request_deadline));
      auto [header_ec, header_n] =
          co_await beast::http::async_read_header(stream, buffer, parser, kNoThrow);
      // Covers a client that closed, a passed deadline, an oversized header and an eviction alike;
      // no answer is sent for these.
      if (header_ec) break;
      // Counted from when the wait began, not from the header's arrival. It stays in force for the
      // write below, so time spent in the handler uses it up.
      stream.expires_at(request_deadline);
      auto [read_ec, n] = co_await beast::http::async_read(stream, buffer, parser, kNoThrow);
      if (read_ec) break;
      // From here EvictIdle passes over this connection, so a request already received is not cut
      // off to admit a new client.
      connection->answering = true;
      const auto& request = parser.get();
      beast::http::response<beast::http::string_body> response;
      response.version(11);
      response.keep_alive(request.keep_alive());
      if (request.method() != beast::http::verb::get &&
          request.method() != beast::http::verb::head) {
        response.result(beast::http::status::method_not_allowed);
        response.set(beast::http::field::allow, "GET, HEAD");
        response.set(beast::http::field::content_type, "text/plain; charset=utf-8");
        response.body() = "only GET and HEAD\n";
      } else {
        Reply reply = co_await handler(std::string(request.target()));
        response.result(reply.status);
        response.set(beast::http::field::content_type, reply.content_type);
        // A HEAD answer must not carry a body, so the handler's text is dropped while its status
        // and content type are kept.
        if (request.method() != beast::http::verb::head) response.body() = std::move(reply.body);
      }
      response.prepare_payload();
      auto [write_ec, written] = co_await beast::http::async_write(stream, response, kNoThrow);
      // The client's own wish to close, copied into the response above, ends the loop here.
      if (write_ec || !response.keep_alive()) break;
      connection->answering = false;
      // Waiting for its next request, it is now the one that has waited least.
      connections.splice(connections.end(), connections, connection->place);
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
};

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Stops accepting. Connections already open are left to their coroutines, which share ownership of
// the State.
Server::~Server() { Close(); }

std::pair<std::shared_ptr<Server>, Error> Server::Listen(asio::any_io_executor executor,
                                                         const std::string& host_port,
                                                         Handler handler, ServerOptions options) {
  auto [hp, parse_err] = ParseHostPort(host_port);
  if (!parse_err.ok()) return {nullptr, Error("listen " + host_port + ": " + parse_err.message())};
  auto state = std::make_shared<State>(executor, std::move(handler), options);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(hp.host, ec);
  // ParseHostPort also accepts names, but no lookup is done for listening.
  if (ec) return {nullptr, Error("listen " + host_port + ": the host must be an IP address")};
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(std::stoi(hp.port)));
  // Captures `ec` by reference, so the message describes whichever step has just failed.
  auto fail = [&](const char* step) {
    return std::pair<std::shared_ptr<Server>, Error>(
        nullptr, Error("listen " + hp.text + ": " + step + ": " + ec.message()));
  };
  if (state->acceptor.open(endpoint.protocol(), ec); ec) return fail("open");
  // Must precede bind, where it takes effect: it allows a restart while old connections on the
  // port are still in TIME_WAIT.
  if (state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail("option");
  if (state->acceptor.bind(endpoint, ec); ec) return fail("bind");
  if (state->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return fail("listen");
  }
  asio::co_spawn(executor, state->Accept(), asio::detached);
  return {std::shared_ptr<Server>(new Server(state)), Error()};
}

// Needs an open acceptor: this form of local_endpoint throws on a closed one, so ask before Close.
unsigned short Server::Port() const { return state_->acceptor.local_endpoint().port(); }

void Server::Close() {
  boost::system::error_code ignored;
  // The pending accept ends with operation_aborted, which makes Accept return. Closing again does
  // no harm, so an explicit Close followed by the destructor is fine.
  state_->acceptor.close(ignored);
}

}  // namespace platform::http
