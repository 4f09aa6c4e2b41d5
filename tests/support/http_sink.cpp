/*
 * Runs an HTTP or HTTPS server on its own thread that records requests and answers them as a
 * collector would, or misbehaves as SetReply asks. Accept starts one Serve coroutine per
 * connection; Serve does the TLS handshake if needed and hands over to Exchange, which reads,
 * records and answers in a loop. Counters, replies and requests are shared with the test's thread
 * under `mu`, and `arrived` wakes the waiting methods. Open sockets belong to the sink thread, so
 * other threads reach them by posting to `io`.
 */
#include "support/http_sink.h"

#include <strings.h>

#include <algorithm>
#include <future>
#include <list>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

namespace test_support {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// Completions give a tuple that starts with the error code, so a lost connection is handled in
// line and does not throw.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

std::string SinkRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  // Also the result for a header sent with an empty value; HasHeader tells the two apart.
  return "";
}

bool SinkRequest::HasHeader(const std::string& name) const {
  for (const auto& header : headers) {
    if (::strcasecmp(header.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

namespace {

// The texts of the elements of a valid JSON array, as they were sent.
std::vector<std::string> SplitArray(std::string_view json) {
  // Tracks depth and strings so as to cut only at the outer array's commas. For `[1, {"a":[2,3]}]`
  // the first comma is at depth 1 and yields `1`; the one between 2 and 3 is at depth 3 and is
  // passed over; the last bracket yields `{"a":[2,3]}`.
  std::vector<std::string> out;
  int depth = 0;
  bool in_string = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (depth++ == 0) start = i + 1;
    } else if (c == ']' || c == '}' || (c == ',' && depth == 1)) {
      if (depth == 1) {
        std::string_view element = json.substr(start, i - start);
        const auto first = element.find_first_not_of(" \t\r\n");
        // Nothing but blanks here means an empty array, which has no elements.
        if (first != std::string_view::npos) {
          const auto last = element.find_last_not_of(" \t\r\n");
          out.emplace_back(element.substr(first, last - first + 1));
        }
        start = i + 1;
      }
      if (c != ',') --depth;
    }
  }
  return out;
}

}  // namespace

struct HttpSink::State {
  struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    bool idle = true;  // waiting for its next request
  };

  explicit State(const HttpSinkOptions& options)
      : acceptor(io, tcp::endpoint(asio::ip::make_address(options.host), 0)) {
    if (options.tls_cert.empty() || options.tls_key.empty()) return;
    tls.emplace(asio::ssl::context::tls_server);
    tls->use_certificate_chain_file(options.tls_cert);
    tls->use_private_key_file(options.tls_key, asio::ssl::context::pem);
  }

  mutable std::mutex mu;
  std::condition_variable arrived;
  std::vector<SinkRequest> requests;
  std::size_t taken = 0;  // requests moved out by TakeRequests
  int connections = 0;
  int unanswered = 0;  // open connections left with a request unanswered
  int open_now = 0;
  int open_peak = 0;
  std::size_t record_count = 0;
  SinkReply first = SinkReply::Collector;
  SinkReply later = SinkReply::Collector;

  asio::io_context io;
  tcp::acceptor acceptor;
  std::optional<asio::ssl::context> tls;
  std::list<std::shared_ptr<Conn>> open;  // touched on the sink thread only

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUse);
      if (ec) co_return;
      int index;
      {
        std::lock_guard lock(mu);
        index = ++connections;
        open_peak = std::max(open_peak, ++open_now);
      }
      auto conn = std::make_shared<Conn>(std::move(socket));
      open.push_back(conn);
      asio::co_spawn(io, Serve(conn, index), asio::detached);
    }
  }

  // The collector's answer: 201 for a JSON object or array sent as JSON, 400
  // otherwise. An object is one record, an array one per element.
  static bhttp::response<bhttp::string_body> Answer(const bhttp::request<bhttp::string_body>& req,
                                                    std::vector<std::string>& records) {
    bhttp::response<bhttp::string_body> res;
    res.version(11);
    res.result(bhttp::status::bad_request);
    const std::string type(req[bhttp::field::content_type]);
    boost::system::error_code ec;
    // Checked in this order, so an empty body is reported as such whatever its type. The type is
    // compared by its start, which lets `application/json; charset=utf-8` pass.
    if (req.body().empty()) {
      res.body() = "no payload found";
    } else if (type.rfind("application/json", 0) != 0) {
      res.body() = "Content-Type application/json required";
    } else if (auto doc = boost::json::parse(req.body(), ec);
               ec || !(doc.is_object() || doc.is_array())) {
      res.body() = "invalid JSON";
    } else {
      res.result(bhttp::status::created);
      if (doc.is_object()) {
        records.push_back(req.body());
      } else {
        // Split from the text as sent, not written out from `doc`, so that spacing and number
        // forms survive. The parse above has ensured the valid JSON that SplitArray needs.
        records = SplitArray(req.body());
      }
    }
    res.keep_alive(req.keep_alive());
    // Sets the length header from the body, so it must follow the body's last change.
    res.prepare_payload();
    return res;
  }

  asio::awaitable<void> Serve(std::shared_ptr<Conn> conn, int index) {
    bool hung = false;
    if (tls) {
      // Over the connection's socket, which DropIdleConnections shuts down.
      asio::ssl::stream<tcp::socket&> stream(conn->socket, *tls);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUse);
      // A failed handshake skips the exchange but not the clean-up below.
      if (!ec) co_await Exchange(stream, *conn, index, hung);
    } else {
      co_await Exchange(conn->socket, *conn, index, hung);
    }
    boost::system::error_code ignored;
    conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
    conn->socket.close(ignored);
    open.remove(conn);
    std::lock_guard lock(mu);
    --open_now;
    if (hung) --unanswered;
  }

  // Requests and answers on one connection until it ends.
  template <typename Stream>
  asio::awaitable<void> Exchange(Stream& stream, Conn& conn_state, int index, bool& hung) {
    Conn* conn = &conn_state;
    // Kept across requests: bytes of the next one that arrived early stay here for the following
    // read.
    boost::beast::flat_buffer buffer;
    for (int served = 0;; ++served) {
      bhttp::request<bhttp::string_body> req;
      conn->idle = true;
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, kUse);
      conn->idle = false;
      if (ec) break;
      std::vector<std::string> records;
      auto res = Answer(req, records);
      SinkReply reply;
      {
        std::lock_guard lock(mu);
        SinkRequest record;
        record.method = std::string(req.method_string());
        record.target = std::string(req.target());
        for (const auto& field : req) {
          record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        record.body = req.body();
        record.connection = index;
        record.at = std::chrono::steady_clock::now();
        // Chosen as the request arrives, so SetReply also acts on connections that are already
        // open.
        reply = served == 0 ? first : later;
        // Only an answered request is taken in.
        if (reply == SinkReply::Collector) {
          record_count += records.size();
          record.records = std::move(records);
        }
        // Stored before the answer is written, so a client that has its answer can count on the
        // request having been recorded.
        requests.push_back(std::move(record));
        // Counted per connection: a second unanswered request on it does not add again.
        if (reply == SinkReply::Hang && !hung) {
          hung = true;
          ++unanswered;
        }
      }
      arrived.notify_all();
      // Back to reading, which keeps the connection open until the client closes it or sends more.
      if (reply == SinkReply::Hang) continue;
      if (reply == SinkReply::CloseUnanswered) break;
      if (reply == SinkReply::CloseMidAnswer) {
        // A status line cut off after 11 characters, in the middle of the status code.
        co_await asio::async_write(stream, asio::buffer("HTTP/1.1 20", 11), kUse);
        break;
      }
      // Idle from here on: a client holding the answer finds the connection idle.
      conn->idle = true;
      auto [wec, m] = co_await bhttp::async_write(stream, res, kUse);
      if (wec || !res.keep_alive()) break;
    }
  }
};

HttpSink::HttpSink(HttpSinkOptions options)
    : state_(std::make_shared<State>(options)), host_(options.host) {
  // The acceptor was bound to port 0, so the system chose a free port, and it is listening
  // already: a client may connect before the thread runs.
  port_ = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->io, state_->Accept(), asio::detached);
  thread_ = std::thread([state = state_.get()] { state->io.run(); });
}

HttpSink::~HttpSink() {
  // Stop comes before join: with an accept pending, run() does not return by itself and the join
  // would hang.
  state_->io.stop();
  thread_.join();
}

void HttpSink::SetReply(SinkReply first_on_connection, SinkReply later_on_connection) {
  std::lock_guard lock(state_->mu);
  state_->first = first_on_connection;
  state_->later = later_on_connection;
}

void HttpSink::DropIdleConnections() {
  std::promise<void> done;
  // Runs on the sink thread, which owns the sockets. The wait below keeps `done` alive until then;
  // a call from the sink thread itself would wait for ever.
  asio::post(state_->io, [this, &done] {
    for (const auto& conn : state_->open) {
      if (!conn->idle) continue;
      boost::system::error_code ignored;
      // Only shut down: the pending read then fails, and Serve closes the socket and removes it
      // from `open` later, so the list does not change during this loop.
      conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    done.set_value();
  });
  done.get_future().wait();
}

std::vector<SinkRequest> HttpSink::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<SinkRequest> HttpSink::TakeRequests() {
  std::lock_guard lock(state_->mu);
  // Keeps WaitForRequests counting from the start: after 2 requests were taken, 1 more makes 3.
  state_->taken += state_->requests.size();
  return std::exchange(state_->requests, {});
}

std::vector<std::pair<std::string, std::string>> HttpSink::Records() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& request : state_->requests) {
    for (const auto& record : request.records) out.emplace_back(request.target, record);
  }
  return out;
}

int HttpSink::OpenConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->open_now;
}

int HttpSink::PeakOpenConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->open_peak;
}

int HttpSink::UnansweredConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->unanswered;
}

bool HttpSink::WaitForRecords(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  // Counts records since the start; taking requests does not lower the number, and bodies answered
  // with 400 add none.
  return state_->arrived.wait_for(lock, timeout, [&] { return state_->record_count >= n; });
}

int HttpSink::Connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

bool HttpSink::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->arrived.wait_for(lock, timeout,
                                  [&] { return state_->taken + state_->requests.size() >= n; });
}

}  // namespace test_support
