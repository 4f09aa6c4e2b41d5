#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/error.h"
#include "platform/metrics/registry.h"

namespace platform::http {

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  int status = 0;
  std::string reason;
  std::vector<Header> headers;  // in the order received
  std::string body;
};

// "201 Created (Content-Length: 0; Server: x)": status, reason and headers on
// one line, control characters shown as \xNN so the line cannot be split.
std::string OneLine(const Response& response);

// The response that Post takes from `bytes`, everything a server sent: interim
// (1xx) answers skipped, a body above `max_body` or a cut-off message refused.
// Post applies the same rules to the stream as it arrives.
std::pair<Response, Error> ParseResponse(std::string_view bytes, std::size_t max_body);

// A server address: host (a name, an IPv4 address or a bracketed IPv6 one) and
// port, as the request's Host header and the dial error name it.
struct HostPort {
  std::string host;  // without brackets
  std::string port;  // decimal, 1..65535
  std::string text;  // "host:port", IPv6 in brackets
};

// Parses "host[:port]" (`default_port` when absent). Rejects, with the reason,
// an empty text, a scheme, path, user info, whitespace, control characters or
// a bad port.
std::pair<HostPort, Error> ParseHostPort(std::string_view host_port,
                                         std::string_view default_port = "80");

// Where requests go: "host[:port]" or "http://host[:port]" (port 80), or
// "https://host[:port]" (port 443, over TLS).
struct Origin {
  bool tls = false;
  HostPort host;
  std::string text;  // "http://host:port" or "https://host:port"
};

// Parses an origin as Origin describes it; refuses, with the reason, what
// ParseHostPort refuses after the scheme, and any other scheme.
std::pair<Origin, Error> ParseOrigin(std::string_view address);

// A TLS client context that verifies the server's certificate against the
// CA certificates (PEM) of `ca_file`, or the system's trust store when it is
// empty. The error names the file and why it cannot be used.
std::pair<std::shared_ptr<boost::asio::ssl::context>, Error> TlsClientContext(
    const std::string& ca_file);

// The time limit of a Post unless the caller gives another.
inline constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

// How long a kept-alive connection may wait for its next request unless the
// caller says otherwise: below the idle limit of common servers (Fluent Bit
// closes one after 10 s, and logs an error for each).
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{5'000};

struct Options {
  // Idle keep-alive connections kept per host; further ones are closed.
  std::size_t max_idle_per_host = 4;
  // A kept-alive connection idle this long is closed by the client, so that
  // the server never has to. Zero: none is kept.
  std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;
  // Larger response bodies fail the request.
  std::size_t max_response_body = 1 << 20;
  // Where the duration of each Post, however it ends, is observed; none when null.
  metrics::Histogram* request_durations = nullptr;
  // Verifies the servers of https origins; null: the system's trust store.
  std::shared_ptr<boost::asio::ssl::context> tls = nullptr;
};

// An HTTP/1.1 client that keeps connections alive and reuses them per origin,
// closing those idle past Options::idle_timeout. An https origin is reached
// over TLS, the server's certificate verified for the origin's host (SNI for
// a name). Every call must come from the thread that runs the executor.
class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> Create(boost::asio::any_io_executor executor,
                                        Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // POSTs `body` to {origin}{target} (see Origin). Any status is a response; the
  // error is set only when none arrived. A reused connection that fails before
  // any response byte (a stale keep-alive) is dropped and the request sent once more.
  // `timeout` bounds the whole call, dialling, the TLS handshake and that retry
  // included ("i/o timeout"); zero means no limit, which lets a silent server
  // hold a descriptor.
  boost::asio::awaitable<std::pair<Response, Error>> Post(
      std::string origin, std::string target, std::string content_type, std::string body,
      std::chrono::milliseconds timeout = kDefaultTimeout);

  // Idle connections kept for `origin` right now.
  std::size_t IdleConnections(const std::string& origin) const;

 private:
  struct Connection;
  Client(boost::asio::any_io_executor executor, Options options);

  // Keeps `conn` for the next request to `origin` (Origin::text), when there is room.
  void KeepIdle(const std::string& origin, std::unique_ptr<Connection> conn);
  // Closes the connections idle past the limit; the timer then waits for the next one's.
  void CloseIdle();
  void ArmIdleTimer();

  boost::asio::any_io_executor executor_;
  Options options_;
  // By Origin::text, each oldest first.
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
  boost::asio::steady_timer idle_timer_;
  bool idle_timer_armed_ = false;
};

}  // namespace platform::http
