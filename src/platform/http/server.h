#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/error.h"

namespace platform::http {

// What a handler answers to a GET.
struct Reply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// Answers the request target ("/metrics", "/healthz?x=1"...); may suspend.
using Handler = std::function<boost::asio::awaitable<Reply>(std::string target)>;

struct ServerOptions {
  // At most this many connections are open at once: a scraper is one client.
  // A new one beyond this takes the place of the connection that has waited
  // longest for a request; only when every one is answering is it closed at
  // once.
  std::size_t max_connections = 16;
  // A connection whose request headers are not all in within this, from when
  // it was accepted or answered its last request, is closed: an idle
  // connection gives its place up soon.
  std::chrono::milliseconds header_timeout{1'000};
  // A request must be read and answered within this, from the same moment.
  std::chrono::milliseconds request_timeout{5'000};
};

// A small HTTP/1.1 server on the event loop for operators' GET requests. It
// never blocks: every read and write is asynchronous and bounded in time.
class Server {
 public:
  // Listens on `host_port` ("127.0.0.1:9100", "[::1]:9100", "0.0.0.0:9100"),
  // the host an IP address.
  static std::pair<std::shared_ptr<Server>, Error> Listen(boost::asio::any_io_executor executor,
                                                          const std::string& host_port,
                                                          Handler handler,
                                                          ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port listened on (useful when asked for port 0).
  unsigned short Port() const;
  // Stops accepting; connections in progress finish on their own.
  void Close();

 private:
  struct State;
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace platform::http
