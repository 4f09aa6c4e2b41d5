#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/eventually.h"
#include "support/idle_connections.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

unsigned short FreePort() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// What the server sent on `socket` until it closed it (end of file or a reset),
// or nothing when it was still open at `deadline`.
std::optional<std::string> ReadUntilClosed(tcp::socket& socket, Clock::time_point deadline) {
  std::string got;
  for (;;) {
    const auto left =
        std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    pollfd fd{socket.native_handle(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready == 0 && left == 0ms) return std::nullopt;
    if (ready <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd.fd, chunk, sizeof chunk, 0);
    if (n <= 0) return got;
    got.append(chunk, static_cast<std::size_t>(n));
  }
}

// A connection that sends `sent` and then nothing; `answer` begins what it
// gets before the server closes it (empty: nothing).
struct Wait {
  const char* name;
  std::string sent;
  std::string answer;
};

// The server on its own event-loop thread; requests are plain blocking sockets.
// "/slow" answers once the test releases it.
class HttpServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options = {}) {
    auto [server, err] = Server::Listen(
        io_.get_executor(), "127.0.0.1:" + std::to_string(FreePort()),
        [this](std::string target) -> asio::awaitable<Reply> {
          if (target == "/metrics") co_return Reply{200, "text/plain; version=0.0.4", "up 1\n"};
          if (target == "/slow") {
            ++slow_started_;
            co_await release_.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return Reply{200, "text/plain", "slow\n"};
          }
          co_return Reply{404, "text/plain", "not found\n"};
        },
        options);
    ASSERT_TRUE(err.ok()) << err.message();
    server_ = server;
    loop_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    Release();
    asio::post(io_, [this] { server_.reset(); });
    work_.reset();
    if (loop_.joinable()) loop_.join();
  }
  // Lets every "/slow" request, waiting or to come, answer.
  void Release() {
    asio::post(io_, [this] { release_.expires_at(Clock::time_point::min()); });
  }

  tcp::socket Connect() {
    tcp::socket socket(client_io_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->Port()));
    return socket;
  }
  tcp::socket Send(const std::string& request) {
    tcp::socket socket = Connect();
    boost::system::error_code ec;  // a refused connection may be reset already
    asio::write(socket, asio::buffer(request), ec);
    return socket;
  }
  // Sends `request` and reads until the server closes.
  std::string Exchange(const std::string& request) {
    tcp::socket socket = Send(request);
    return ReadUntilClosed(socket, Clock::now() + 30s).value_or("(still open after 30 s)");
  }

  // Each wait on a connection of its own: the deadline under test closes them
  // all within 30 s, long before the other one (a minute) would.
  void ExpectClosedByTheDeadline(const std::vector<Wait>& waits) {
    std::vector<tcp::socket> sockets;
    for (const Wait& wait : waits) sockets.push_back(Send(wait.sent));
    for (std::size_t i = 0; i < waits.size(); ++i) {
      SCOPED_TRACE(waits[i].name);
      const auto got = ReadUntilClosed(sockets[i], Clock::now() + 30s);
      ASSERT_TRUE(got.has_value()) << "still open after 30 s";
      const std::string& answer = waits[i].answer;
      EXPECT_TRUE(answer.empty() ? got->empty() : got->starts_with(answer)) << *got;
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::steady_timer release_{io_, Clock::time_point::max()};
  std::atomic<int> slow_started_ = 0;
  asio::io_context client_io_;
  std::shared_ptr<Server> server_;
  std::thread loop_;
};

constexpr const char* kGetMetrics = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
constexpr const char* kGetSlow = "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST_F(HttpServerTest, AnswersGetHeadAndRefusesOtherMethods) {
  Start();
  const std::string get = Exchange(kGetMetrics);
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

TEST_F(HttpServerTest, ConnectionsWithoutRequestHeadersCloseAtTheHeaderDeadline) {
  Start({.header_timeout = 200ms, .request_timeout = 60s});
  ExpectClosedByTheDeadline({{"silent", "", ""},
                             {"headers cut short", "GET /metrics HTTP/1.1\r\nHost: x\r\n", ""},
                             {"kept alive after an answer",
                              "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"}});
}

TEST_F(HttpServerTest, RequestsNotInWithinTheRequestTimeoutAreClosed) {
  Start({.header_timeout = 60s, .request_timeout = 200ms});
  ExpectClosedByTheDeadline(
      {{"silent", "", ""},
       {"body never sent", "POST /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\n", ""}});
}

TEST_F(HttpServerTest, ANewConnectionTakesTheOldestIdleOnesPlace) {
  Start({.max_connections = 2, .header_timeout = 60s, .request_timeout = 60s});
  tcp::socket oldest = Connect();
  tcp::socket newer = Connect();
  EXPECT_TRUE(Exchange(kGetMetrics).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(ReadUntilClosed(oldest, Clock::now() + 30s), std::optional<std::string>(""));
  // The answer came after the choice: the newer one was spared.
  EXPECT_EQ(ReadUntilClosed(newer, Clock::now()), std::nullopt);
}

TEST_F(HttpServerTest, AConnectionBeingAnsweredIsNeverEvicted) {
  Start({.max_connections = 2, .header_timeout = 60s, .request_timeout = 60s});
  tcp::socket slow1 = Send(kGetSlow);
  ASSERT_TRUE(test_support::Eventually([&] { return slow_started_ == 1; }));
  tcp::socket idle = Connect();
  // The idle one makes room, not the one being answered.
  EXPECT_TRUE(Exchange(kGetMetrics).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(ReadUntilClosed(idle, Clock::now() + 30s), std::optional<std::string>(""));

  tcp::socket slow2 = Send(kGetSlow);
  ASSERT_TRUE(test_support::Eventually([&] { return slow_started_ == 2; }));
  // Both answering: a new connection is closed without an answer.
  EXPECT_EQ(Exchange(kGetMetrics), "");

  Release();
  for (tcp::socket* slow : {&slow1, &slow2}) {
    const auto got = ReadUntilClosed(*slow, Clock::now() + 30s);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->starts_with("HTTP/1.1 200 OK\r\n")) << *got;
    EXPECT_TRUE(got->ends_with("\r\n\r\nslow\n")) << *got;
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers slow every step several times over; there the bound only
// shows that the answer waits for no deadline.
constexpr auto kProbeDeadline = 1s;
#else
constexpr auto kProbeDeadline = 100ms;
#endif

TEST_F(HttpServerTest, AnswersWhileAThousandIdleConnectionsAreHeld) {
  constexpr std::size_t kIdle = 1'000;
  ASSERT_TRUE(test_support::RaiseOpenFileLimit(kIdle + 200));
  const ServerOptions options{.header_timeout = 60s, .request_timeout = 60s};
  Start(options);
  test_support::IdleConnections idle(server_->Port(), kIdle);
  // Only the newest hold a place; the others gave theirs up in turn.
  ASSERT_TRUE(test_support::Eventually([&] { return idle.StillOpen() == options.max_connections; }))
      << idle.StillOpen();

  const auto deadline = Clock::now() + kProbeDeadline;
  tcp::socket probe = Send(kGetMetrics);
  const auto got = ReadUntilClosed(probe, deadline);
  ASSERT_TRUE(got.has_value()) << "no answer within the deadline";
  EXPECT_TRUE(got->starts_with("HTTP/1.1 200 OK\r\n")) << *got;
  // The probe took the oldest one's place, and its own is free again.
  EXPECT_TRUE(test_support::Eventually([&] {
    return idle.StillOpen() == options.max_connections - 1;
  })) << idle.StillOpen();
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
