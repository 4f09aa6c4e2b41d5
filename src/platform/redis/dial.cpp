/*
 * Opens a TCP connection and runs an optional command handshake on it, racing the whole attempt
 * against one timer. Dial encodes the handshake commands up front and counts the replies they are
 * owed; Attempt resolves, connects, writes them in one go and parses until that count is reached.
 * The two share a Progress flag, which decides the wording of a timeout. Failures come back as an
 * Error beside a Connection, so a caller must check the Error before using the socket.
 */
#include "platform/redis/dial.h"

#include <array>
#include <cctype>
#include <charconv>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/redis/command.h"

namespace platform::redis {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Completion errors arrive as the first tuple element instead of being thrown.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

std::string Describe(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// `replies` must equal the number of commands encoded in `bytes`: a higher count leaves Attempt
// waiting for a reply that never comes.
struct Handshake {
  std::string bytes;
  std::size_t replies = 0;
};

// Lets Dial tell a connect timeout from a handshake timeout.
struct Progress {
  bool connected = false;
};

asio::awaitable<std::pair<Connection, Error>> Attempt(asio::any_io_executor ex, Endpoint endpoint,
                                                      std::size_t max_payload, Handshake handshake,
                                                      Progress* progress) {
  Connection conn(ex, max_payload);
  const std::string where = "dial tcp " + endpoint.text() + ": ";

  unsigned short port = 0;
  const char* port_end = endpoint.port.data() + endpoint.port.size();
  // The whole text must be a number that fits 16 bits: "70000" is out of range and "63x" stops
  // before the end, so both are refused.
  if (auto [end, ec] = std::from_chars(endpoint.port.data(), port_end, port);
      ec != std::errc() || end != port_end) {
    co_return std::pair{std::move(conn), Error(where + "invalid port")};
  }
  std::vector<tcp::endpoint> targets;
  boost::system::error_code parse_ec;
  const auto ip = asio::ip::make_address(endpoint.host, parse_ec);
  if (!parse_ec) {
    targets.emplace_back(ip, port);
  } else {
    tcp::resolver resolver(ex);
    auto [ec, results] = co_await resolver.async_resolve(endpoint.host, endpoint.port, kUse);
    if (ec) {
      co_return std::pair{std::move(conn),
                          Error(where + "lookup " + endpoint.host + ": " + Describe(ec))};
    }
    for (const auto& entry : results) targets.push_back(entry.endpoint());
  }

  // Each target by hand rather than by the range connect, which reports a socket
  // it could not open (no descriptor left) as "operation canceled".
  boost::system::error_code ec = asio::error::host_not_found;
  boost::system::error_code ignored;
  // `ec` starts out as an error so that an empty target list fails below instead of passing for a
  // connection.
  for (const auto& target : targets) {
    // A failed connect leaves the socket open, and open() refuses a socket that is already open.
    conn.socket.close(ignored);
    if (conn.socket.open(target.protocol(), ec); ec) break;  // no other target fares better
    std::tie(ec) = co_await conn.socket.async_connect(target, kUse);
    if (!ec) break;
  }
  if (ec) co_return std::pair{std::move(conn), Error(where + Describe(ec))};
  // Pipelined small writes must not wait for the peer's delayed ACK.
  conn.socket.set_option(tcp::no_delay(true), ignored);
  progress->connected = true;
  if (handshake.replies == 0) co_return std::pair{std::move(conn), Error()};

  if (auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(handshake.bytes), kUse);
      ec) {
    co_return std::pair{std::move(conn), Error("redis: connection lost during handshake")};
  }
  std::array<char, 4096> buffer;
  std::size_t received = 0;
  // Drains the parser before each read, since one read may carry several replies or only part of
  // one.
  for (;;) {
    for (;;) {
      auto [event, err] = conn.reader.Next();
      if (!err.ok()) co_return std::pair{std::move(conn), err};
      if (!event) break;
      Reply* reply = std::get_if<Reply>(&*event);
      // Messages come only after the confirmation of the subscription.
      if (reply == nullptr) {
        co_return std::pair{std::move(conn), Error("redis: message before the handshake ended")};
      }
      if (reply->type == Reply::Type::Error) {
        co_return std::pair{std::move(conn), Error(std::move(reply->str))};
      }
      // With AUTH and SELECT sent, the second reply ends the handshake. Bytes behind it stay in
      // conn.reader for the caller.
      if (++received == handshake.replies) co_return std::pair{std::move(conn), Error()};
    }
    auto [ec, n] = co_await conn.socket.async_read_some(asio::buffer(buffer), kUse);
    if (ec) co_return std::pair{std::move(conn), Error("redis: connection lost during handshake")};
    conn.reader.Feed({buffer.data(), n});
  }
}

}  // namespace

asio::awaitable<std::pair<Connection, Error>> Dial(asio::any_io_executor ex, const Options& options,
                                                   std::vector<std::vector<std::string>> extra) {
  using namespace asio::experimental::awaitable_operators;
  const Endpoint endpoint = ParseAddress(options.address);
  Handshake handshake;
  // AUTH goes first because a server that requires it refuses other commands until then.
  if (!options.password.empty()) {
    AppendCommand(handshake.bytes, {"AUTH", options.password});
    ++handshake.replies;
  }
  if (options.database != 0) {
    AppendCommand(handshake.bytes, {"SELECT", std::to_string(options.database)});
    ++handshake.replies;
  }
  for (const auto& command : extra) {
    AppendCommand(handshake.bytes, command);
    ++handshake.replies;
  }

  Progress progress;
  asio::steady_timer timer(ex, options.connect_timeout);
  // The first side to finish cancels the other, and both have ended before the co_await resumes,
  // so `progress` outlives its user. Index 0 is Attempt's result, index 1 the timer's.
  auto outcome =
      co_await (Attempt(ex, endpoint, options.max_payload, std::move(handshake), &progress) ||
                timer.async_wait(kUse));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  Error timeout = progress.connected
                      ? Error("redis: handshake with " + endpoint.text() + " timed out")
                      : Error("dial tcp " + endpoint.text() + ": i/o timeout");
  // The cancelled attempt took its connection with it, so the caller gets a fresh, unopened one.
  co_return std::pair{Connection(ex, options.max_payload), std::move(timeout)};
}

}  // namespace platform::redis
