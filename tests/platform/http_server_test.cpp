#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

unsigned short FreePort() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// The server on its own event-loop thread; requests are plain blocking sockets.
class HttpServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options = {}) {
    auto [server, err] = Server::Listen(
        io_.get_executor(), "127.0.0.1:" + std::to_string(FreePort()),
        [](std::string target) -> asio::awaitable<Reply> {
          if (target == "/metrics") co_return Reply{200, "text/plain; version=0.0.4", "up 1\n"};
          co_return Reply{404, "text/plain", "not found\n"};
        },
        options);
    ASSERT_TRUE(err.ok()) << err.message();
    server_ = server;
    loop_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    asio::post(io_, [this] { server_.reset(); });
    work_.reset();
    if (loop_.joinable()) loop_.join();
  }

  tcp::socket Connect() {
    tcp::socket socket(client_io_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->Port()));
    return socket;
  }
  // Sends `request` and reads until the server closes.
  std::string Exchange(const std::string& request) {
    tcp::socket socket = Connect();
    asio::write(socket, asio::buffer(request));
    std::string response;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(response), ec);
    return response;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::io_context client_io_;
  std::shared_ptr<Server> server_;
  std::thread loop_;
};

TEST_F(HttpServerTest, AnswersGetHeadAndRefusesOtherMethods) {
  Start();
  const std::string get = Exchange("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(get.starts_with("HTTP/1.1 200 OK\r\n")) << get;
  EXPECT_NE(get.find("Content-Type: text/plain; version=0.0.4\r\n"), std::string::npos) << get;
  EXPECT_TRUE(get.ends_with("\r\n\r\nup 1\n")) << get;

  const std::string head =
      Exchange("HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

  EXPECT_TRUE(Exchange("GET /x HTTP/1.1\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 404"));
  const std::string post =
      Exchange("POST /metrics HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(post.starts_with("HTTP/1.1 405")) << post;
}

TEST_F(HttpServerTest, SilentAndSurplusConnectionsAreClosed) {
  Start({.max_connections = 2, .request_timeout = std::chrono::milliseconds(300)});
  tcp::socket silent1 = Connect();
  tcp::socket silent2 = Connect();
  // A third connection beyond the cap is closed without an answer...
  EXPECT_EQ(Exchange("GET /metrics HTTP/1.1\r\n\r\n"), "");
  // ...and the silent ones end at the time limit, making room again.
  std::string ignored;
  boost::system::error_code ec;
  asio::read(silent1, asio::dynamic_buffer(ignored), ec);
  EXPECT_EQ(ec, asio::error::eof);
  asio::read(silent2, asio::dynamic_buffer(ignored), ec);
  EXPECT_TRUE(
      Exchange("GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 200"));
}

TEST(HttpServerListenTest, BadAddressesAreRefused) {
  asio::io_context io;
  for (const char* address : {"localhost:9100", "127.0.0.1:x", "http://127.0.0.1:1"}) {
    auto [server, err] =
        Server::Listen(io.get_executor(), address,
                       [](std::string) -> asio::awaitable<Reply> { co_return Reply{}; });
    EXPECT_EQ(server, nullptr) << address;
    EXPECT_TRUE(err.message().starts_with("listen ")) << err.message();
  }
}

}  // namespace
}  // namespace platform::http
