/*
 * Sends POST requests over pooled HTTP/1.1 connections, plain or TLS, and parses addresses and raw
 * responses. Post validates its inputs, takes a pooled connection or runs Resolve, Connect and,
 * for https, Handshake, then Send writes the request and reads past interim answers. Failures
 * travel as Error values, and one absolute deadline is handed through these steps. The pool has no
 * lock, so calls and the idle timer must run on one thread. ParseResponse applies the same reading
 * rules to bytes in memory.
 */
#include "platform/http/client.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace platform::http {
namespace {
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
}  // namespace

struct Client::Connection {
  explicit Connection(boost::asio::any_io_executor ex)
      : stream(std::in_place_type<boost::beast::tcp_stream>, std::move(ex)) {}
  Connection(boost::asio::any_io_executor ex, boost::asio::ssl::context& tls)
      : stream(std::in_place_type<TlsStream>, std::move(ex), tls) {}
  // The socket, with its time limit, under TLS or not.
  boost::beast::tcp_stream& tcp() {
    // For a plain stream the lowest layer is the stream itself; for TLS it is the tcp_stream
    // underneath, so callers set deadlines and probe sockets the same way for both.
    return std::visit(
        [](auto& s) -> boost::beast::tcp_stream& { return boost::beast::get_lowest_layer(s); },
        stream);
  }
  std::variant<boost::beast::tcp_stream, TlsStream> stream;
  // Empty whenever the connection sits in the pool: Send clears keep_alive if bytes are left over,
  // and Post then drops the connection.
  boost::beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idle_since;  // while kept for reuse
};

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;
using Request = bhttp::request<bhttp::string_body>;
// Makes an awaited operation return its error code as a tuple element instead of throwing, so
// failures can be turned into Error values in place.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Bytes that may not appear in a header line or a log line as they are.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// `text` with control characters as \xNN, for messages that must stay one line.
std::string Printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsControl(c)) {
      // A newline, 0x0a, has high half 0 and low half a, and so becomes the four characters \x0a.
      // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string Quoted(std::string_view text) { return "\"" + Printable(text) + "\""; }

// Spelled out as ranges because std::isalnum depends on the locale and could accept bytes above
// 0x7f.
bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// What an origin-form target may hold as it is: path and query characters
// and percent escapes; anything else could end the request line.
bool IsTargetChar(unsigned char c) {
  if (IsAsciiAlnum(c)) return true;
  // A space, '#', a double quote, control characters and non-ASCII bytes are absent from this set,
  // so a target containing one is refused rather than encoded here.
  return std::string_view("-._~!$&'()*+,;=:@/?%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

Error CheckTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') {
    return Error("invalid request target " + Quoted(target) + ": must begin with '/'");
  }
  for (const char ch : target) {
    if (!IsTargetChar(static_cast<unsigned char>(ch))) {
      // The view covers the loop's own copy of the character, which lives until Quoted has built
      // its string. For "/a b" the message ends in: unencoded " ".
      return Error("invalid request target " + Quoted(target) + ": unencoded " +
                   Quoted(std::string_view(&ch, 1)));
    }
  }
  return Error();
}

Error CheckHeaderValue(std::string_view name, std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Tab is the one control character HTTP permits inside a field value. A CR or LF let through
    // would end this header and start another.
    if (IsControl(c) && c != '\t') {
      return Error("invalid " + std::string(name) + " header value " + Quoted(value));
    }
  }
  return Error();
}

bool IsHostChar(unsigned char c) { return IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_'; }

std::string Describe(const boost::system::error_code& ec) {
  // Beast's own timeout code gets one fixed wording, the same that Resolve uses when its timer
  // fires first.
  if (ec == beast::error::timeout) return "i/o timeout";
  std::string text = ec.message();
  // The text is placed after a prefix, so "Connection refused" reads as "connection refused" in
  // the middle of a message.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The deadline is a point in time, so setting it again before another step does not extend the
// total. Without one, the expiry is cleared explicitly, since a stream keeps its last setting.
void SetExpiry(beast::tcp_stream& stream, const Deadline& deadline) {
  if (deadline) {
    stream.expires_at(*deadline);
  } else {
    stream.expires_never();
  }
}

// A pooled connection the server has closed (or sent something unasked on)
// reads as ready; one still open would block.
bool StillOpen(tcp::socket& socket) {
  boost::system::error_code ec;
  // The synchronous receive below would otherwise block the whole executor thread on a healthy,
  // silent connection.
  socket.non_blocking(true, ec);
  if (ec) return false;
  char probe;
  socket.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
  // Saved before `ec` is reused. End of stream, a reset or a readable byte all give something
  // other than would_block, and so count as not open.
  const bool open = ec == asio::error::would_block;
  // Puts the socket back in its former mode for later use; if that fails, the connection is
  // rejected too.
  socket.non_blocking(false, ec);
  return open && !ec;
}

asio::awaitable<std::pair<std::vector<tcp::endpoint>, Error>> Resolve(asio::any_io_executor ex,
                                                                      const HostPort& hp,
                                                                      const Deadline& deadline) {
  using namespace asio::experimental::awaitable_operators;
  unsigned short port = 0;
  // The result is not checked because ParseHostPort has already reduced the port to plain decimal
  // digits from 1 to 65535.
  std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  std::vector<tcp::endpoint> targets;
  boost::system::error_code parse_ec;
  // An address literal needs no lookup, so it becomes the single target and the resolver is
  // skipped.
  const auto ip = asio::ip::make_address(hp.host, parse_ec);
  if (!parse_ec) {
    targets.emplace_back(ip, port);
    co_return std::pair{std::move(targets), Error()};
  }
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  tcp::resolver::results_type results;
  if (deadline) {
    asio::steady_timer timer(ex, *deadline);
    // Both sides report errors as values, so the first to finish wins, even a failed lookup, and
    // the other is cancelled. Index 0 is the lookup and index 1 the timer.
    auto outcome =
        co_await (resolver.async_resolve(hp.host, hp.port, kUse) || timer.async_wait(kUse));
    if (outcome.index() == 1) {
      co_return std::pair{std::move(targets), Error("lookup " + hp.host + ": i/o timeout")};
    }
    std::tie(ec, results) = std::get<0>(std::move(outcome));
  } else {
    std::tie(ec, results) = co_await resolver.async_resolve(hp.host, hp.port, kUse);
  }
  if (ec) co_return std::pair{std::move(targets), Error("lookup " + hp.host + ": " + Describe(ec))};
  // The resolver's order is kept, and Connect tries the addresses in that order.
  for (const auto& entry : results) targets.push_back(entry.endpoint());
  co_return std::pair{std::move(targets), Error()};
}

// Tries each address in turn. The socket is opened here rather than by the
// connect operation, which reports a failed open (no descriptor left) as
// "operation canceled" and so hides the cause.
asio::awaitable<Error> Connect(beast::tcp_stream& stream, const std::vector<tcp::endpoint>& targets,
                               const Deadline& deadline) {
  // Stands as the result when `targets` is empty and the loop does not run. Otherwise the error of
  // the last attempt is reported.
  boost::system::error_code ec = asio::error::host_not_found;
  for (const tcp::endpoint& target : targets) {
    boost::system::error_code ignored;
    // Clears the socket of a failed earlier attempt; opening one that is already open would fail,
    // and the next address may need another protocol family.
    stream.socket().close(ignored);
    stream.socket().open(target.protocol(), ec);
    if (ec) continue;
    SetExpiry(stream, deadline);
    std::tie(ec) = co_await stream.async_connect(target, kUse);
    if (!ec) {
      // Turns off Nagle's algorithm so that small writes go out at once. A failure costs only
      // latency, hence the ignored code.
      stream.socket().set_option(tcp::no_delay(true), ignored);
      co_return Error();
    }
    // The deadline is shared by all addresses, so once it has passed the remaining ones have no
    // time left. Other errors go on to the next address.
    if (ec == beast::error::timeout) break;
  }
  co_return Error(Describe(ec));
}

// One request and its response on one connection.
struct Exchange {
  Response response;
  Error err;
  bool keep_alive = false;  // the connection may carry another request
  // Post sends a request again only while this is false: after a first byte, the server has
  // plainly begun to answer.
  bool got_bytes = false;   // some of a response arrived before the failure
  // Kept apart from `err` so that Post can rule out a second attempt when the time is already
  // spent.
  bool timed_out = false;
};

using ResponseParser = bhttp::response_parser<bhttp::string_body>;

// Interim answers skipped before the real one; a server may send a few.
constexpr int kMaxInterim = 8;

// Every response is read with these limits, whether from a socket or from bytes.
void Configure(ResponseParser& parser, std::size_t max_body) { parser.body_limit(max_body); }

// An interim (1xx) answer precedes the real one; 101 ends HTTP on the connection.
bool IsInterim(int status, int seen) {
  // `seen` counts the interim answers skipped so far, so values 0 to 7 allow another skip. A ninth
  // one arrives with 8 and is returned as the response, which bounds the loops in Send and
  // ParseResponse.
  return status >= 100 && status < 200 && status != 101 && seen < kMaxInterim;
}

// Takes a mutable reference because the body is moved out, not copied. The status and headers stay
// in the message, and Send still reads keep_alive from them afterwards.
Response ToResponse(bhttp::response<bhttp::string_body>& message) {
  Response response;
  response.status = static_cast<int>(message.result_int());
  response.reason = std::string(message.reason());
  for (const auto& field : message) {
    // Repeated headers remain separate entries, and names keep the spelling the server used.
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  response.body = std::move(message.body());
  return response;
}

// A template because the plain and TLS streams are unrelated types. The buffer belongs to the
// connection and must be the same one for all reads on it. Whoever calls keeps `stream`, `buffer`
// and `request` alive until the coroutine ends, as they are references.
template <typename Stream>
asio::awaitable<Exchange> Send(Stream& stream, beast::flat_buffer& buffer, const Request& request,
                               Deadline deadline, std::size_t max_body) {
  Exchange out;
  SetExpiry(beast::get_lowest_layer(stream), deadline);
  if (auto [ec, n] = co_await bhttp::async_write(stream, request, kUse); ec) {
    out.err = Error("write request: " + Describe(ec));
    out.timed_out = ec == beast::error::timeout;
    co_return out;
  }
  for (int interim = 0;; ++interim) {
    // A parser handles a single message, so a fresh one is needed after an interim answer. Bytes
    // of the next message that were read along with it wait in `buffer`.
    ResponseParser parser;
    Configure(parser, max_body);
    SetExpiry(beast::get_lowest_layer(stream), deadline);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kUse);
    // Stays true once set, so a skipped interim answer counts as well. The buffer is checked for
    // bytes that were received but not yet consumed by the parser.
    out.got_bytes = out.got_bytes || parser.got_some() || buffer.size() > 0;
    if (ec) {
      out.err = Error("read response: " + Describe(ec));
      out.timed_out = ec == beast::error::timeout;
      co_return out;
    }
    auto message = parser.release();
    // With a 100 followed by a 200, the first pass ends here and the second reads the 200, still
    // under the same deadline.
    if (IsInterim(static_cast<int>(message.result_int()), interim)) continue;
    out.response = ToResponse(message);
    // Bytes beyond the response mean the stream is out of step: do not reuse it.
    out.keep_alive = message.keep_alive() && buffer.size() == 0;
    co_return out;
  }
}

// Verifies the server as `host` (its name or IP address, which a name is sent
// for as SNI), then shakes hands within the deadline. The error says why the
// certificate was refused when it was.
asio::awaitable<Error> Handshake(TlsStream& stream, const std::string& host,
                                 const Deadline& deadline) {
  SSL* ssl = stream.native_handle();
  boost::system::error_code not_ip;
  asio::ip::make_address(host, not_ip);
  if (!not_ip) {
    // For an address the certificate must list that IP. No SNI is sent, since that extension
    // carries host names only.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    // SNI must be set before the handshake: it tells a server with several names which certificate
    // to present.
    SSL_set_tlsext_host_name(ssl, host.c_str());
    // Adds a name match to the chain check. Without it, a certificate validly issued for some
    // other host would be accepted.
    SSL_set1_host(ssl, host.c_str());
  }
  // Makes a failed verification abort the handshake; a client that does not ask for this completes
  // it regardless.
  stream.set_verify_mode(asio::ssl::verify_peer);
  SetExpiry(beast::get_lowest_layer(stream), deadline);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kUse);
  if (!ec) co_return Error();
  // The handshake's own error is generic, while the verify result names the cause, such as an
  // expired certificate. If verification was fine, the failure lies elsewhere and `ec` is
  // described instead.
  if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
    co_return Error(std::string("certificate verify failed: ") +
                    X509_verify_cert_error_string(verify));
  }
  co_return Error(Describe(ec));
}

}  // namespace

std::pair<std::shared_ptr<asio::ssl::context>, Error> TlsClientContext(const std::string& ca_file) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // Leaves TLS 1.2 and later as the protocol versions that may be negotiated.
  context->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                       asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  if (ca_file.empty()) {
    context->set_default_verify_paths(ec);
    if (ec) return {nullptr, Error("the system's trust store: " + Describe(ec))};
    return {context, Error()};
  }
  // Read here rather than by OpenSSL, so that an unreadable file says why.
  std::FILE* file = std::fopen(ca_file.c_str(), "rb");
  if (file == nullptr) return {nullptr, Error(ca_file + ": " + std::strerror(errno))};
  std::string pem;
  char chunk[4096];
  while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, file)) pem.append(chunk, n);
  const bool read_failed = std::ferror(file) != 0;
  // Copied at once because fclose may change errno before the message is built.
  const int cause = errno;
  std::fclose(file);
  if (read_failed) return {nullptr, Error(ca_file + ": " + std::strerror(cause))};
  // On this path the system's store is not loaded, so the certificates of the file are the sole
  // trust anchors.
  context->add_certificate_authority(asio::buffer(pem), ec);
  if (ec) return {nullptr, Error(ca_file + ": no PEM CA certificate (" + Describe(ec) + ")")};
  return {context, Error()};
}

std::string OneLine(const Response& response) {
  std::string out = std::to_string(response.status);
  // The reason and the headers come from the server and may contain control characters, so they
  // pass through Printable.
  if (!response.reason.empty()) out += " " + Printable(response.reason);
  if (response.headers.empty()) return out;
  out += " (";
  for (std::size_t i = 0; i < response.headers.size(); ++i) {
    if (i) out += "; ";
    out += Printable(response.headers[i].name) + ": " + Printable(response.headers[i].value);
  }
  out += ')';
  return out;
}

std::pair<Response, Error> ParseResponse(std::string_view bytes, std::size_t max_body) {
  for (int interim = 0;; ++interim) {
    ResponseParser parser;
    Configure(parser, max_body);
    boost::system::error_code ec;
    while (!parser.is_done()) {
      // A call may stop early, for instance after the header, so the loop offers the remainder
      // until the message is done or no byte is taken.
      const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
      bytes.remove_prefix(used);
      // Wanting more input is not a failure yet: the next pass shows whether any bytes remain, and
      // if none are used the end of input is handled below.
      if (ec == bhttp::error::need_more) ec = {};
      if (ec) break;
      if (used == 0) {
        // Every byte there is was offered: wanting more means the server closed
        // here, before any byte as a socket read would report it.
        if (!parser.got_some()) {
          ec = bhttp::error::end_of_stream;
        } else {
          // A body without a stated length ends when the connection closes, and this call
          // completes it. A body shorter than its Content-Length turns into an error here.
          parser.put_eof(ec);
          if (!ec && !parser.is_done()) ec = bhttp::error::partial_message;
        }
        break;
      }
    }
    if (ec) return {Response{}, Error("read response: " + Describe(ec))};
    auto message = parser.release();
    // `bytes` now begins just after the interim answer, so the next parser starts on the following
    // message.
    if (IsInterim(static_cast<int>(message.result_int()), interim)) continue;
    return {ToResponse(message), Error()};
  }
}

std::pair<HostPort, Error> ParseHostPort(std::string_view text, std::string_view default_port) {
  const auto fail = [&](const std::string& why) {
    return std::pair{HostPort{}, Error(Quoted(text) + ": " + why)};
  };
  if (text.empty()) return fail("empty; want host[:port]");
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // `c <= ' '` covers the space and all control characters below it.
    if (c <= ' ' || c >= 0x7f) return fail("whitespace, control or non-ASCII character");
    // Refusing '%' also rules out IPv6 zone identifiers such as fe80::1%eth0.
    if (c == '/' || c == '@' || c == '?' || c == '#' || c == '\\' || c == '%') {
      return fail(std::string("'") + ch +
                  "' is not allowed; want host[:port] without scheme or path");
    }
  }
  HostPort hp;
  std::string_view port;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return fail("unclosed '['");
    // For "[::1]:8443" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // `rest` is ":8443".
    hp.host = std::string(text.substr(1, close - 1));
    boost::system::error_code ec;
    asio::ip::make_address_v6(hp.host, ec);
    if (ec) return fail("not an IPv6 address inside []");
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("unexpected text after ']'");
      port = rest.substr(1);
      if (port.empty()) return fail("missing port after ':'");
    }
  } else {
    const auto colon = text.find(':');
    // Two colons outside brackets would leave it unclear where an IPv6 address ends and the port
    // begins.
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
      return fail("an IPv6 address needs brackets: [addr]:port");
    }
    // Without a colon the position is npos, and substr then takes the whole text.
    hp.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      if (port.empty()) return fail("missing port after ':'");
    }
    if (hp.host.empty()) return fail("missing host");
    for (const char ch : hp.host) {
      if (!IsHostChar(static_cast<unsigned char>(ch))) {
        return fail(std::string("'") + ch + "' is not allowed in a host name");
      }
    }
  }
  // An explicit but empty port was refused above, so empty here means that none was given. The
  // default goes through the same checks.
  if (port.empty()) port = default_port;
  unsigned value = 0;
  // Parsing into an unsigned type refuses a sign, and comparing `end` refuses trailing text such
  // as "80x".
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535 ||
      port.size() > 5) {
    return fail("port must be a number from 1 to 65535");
  }
  // Writes the number back without leading zeros: "00080" becomes "80", while "000080" was refused
  // for having more than 5 characters.
  hp.port = std::to_string(value);
  // A colon in the host can come only from the bracketed branch, so it is enough to recognise
  // IPv6.
  hp.text =
      (hp.host.find(':') != std::string::npos ? "[" + hp.host + "]" : hp.host) + ":" + hp.port;
  return {std::move(hp), Error()};
}

std::pair<Origin, Error> ParseOrigin(std::string_view address) {
  constexpr std::string_view kHttp = "http://";
  constexpr std::string_view kHttps = "https://";
  Origin origin;
  std::string_view rest = address;
  if (rest.starts_with(kHttps)) {
    origin.tls = true;
    rest.remove_prefix(kHttps.size());
  } else if (rest.starts_with(kHttp)) {
    rest.remove_prefix(kHttp.size());
  } else if (rest.find("://") != std::string_view::npos) {
    return {Origin{}, Error(Quoted(address) + ": the scheme must be http:// or https://")};
  }
  auto [host, err] = ParseHostPort(rest, origin.tls ? "443" : "80");
  if (!err.ok()) return {Origin{}, err};
  origin.text = std::string(origin.tls ? kHttps : kHttp) + host.text;
  origin.host = std::move(host);
  return {std::move(origin), Error()};
}

std::shared_ptr<Client> Client::Create(asio::any_io_executor executor, Options options) {
  // The constructor is private, which std::make_shared cannot reach. Shared ownership is required
  // because Post calls shared_from_this.
  return std::shared_ptr<Client>(new Client(std::move(executor), options));
}

Client::Client(asio::any_io_executor executor, Options options)
    : executor_(std::move(executor)), options_(options), idle_timer_(executor_) {}

// Defined here, where Connection is a complete type, as destroying the pool's unique_ptrs
// requires.
Client::~Client() = default;

std::size_t Client::IdleConnections(const std::string& origin) const {
  // Parsing normalises the spelling to the pool key; an origin that does not parse counts as 0.
  // Connections the server has closed meanwhile are still counted, since nothing is probed.
  const auto it = idle_.find(ParseOrigin(origin).first.text);
  return it == idle_.end() ? 0 : it->second.size();
}

void Client::KeepIdle(const std::string& origin, std::unique_ptr<Connection> conn) {
  auto& pool = idle_[origin];
  // Returning destroys `conn`, which closes its socket.
  if (options_.idle_timeout.count() <= 0 || pool.size() >= options_.max_idle_per_host) return;
  conn->tcp().expires_never();
  conn->idle_since = Clock::now();
  // Appending with the current time keeps the pool sorted oldest first, which CloseIdle and
  // ArmIdleTimer depend on.
  pool.push_back(std::move(conn));
  ArmIdleTimer();
}

void Client::CloseIdle() {
  const auto now = Clock::now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& pool = it->second;
    // Finds the first connection still within the limit; everything before it is older. With a 5 s
    // limit and ages of 7, 6 and 2 s, the first two are closed.
    const auto kept = std::find_if(pool.begin(), pool.end(), [&](const auto& conn) {
      return now - conn->idle_since < options_.idle_timeout;
    });
    pool.erase(pool.begin(), kept);
    // Also removes the empty entries that Post creates when it looks up an origin without pooled
    // connections.
    it = pool.empty() ? idle_.erase(it) : std::next(it);
  }
  ArmIdleTimer();
}

void Client::ArmIdleTimer() {
  if (idle_timer_armed_) return;  // due no later than any connection kept since
  std::optional<Clock::time_point> due;
  for (const auto& [host, pool] : idle_) {
    if (pool.empty()) continue;
    // The front connection is the oldest, so it alone decides when its pool is next due.
    const auto at = pool.front()->idle_since + options_.idle_timeout;
    if (!due || at < *due) due = at;
  }
  if (!due) return;
  idle_timer_armed_ = true;
  idle_timer_.expires_at(*due);
  // Weak: the timer does not keep the client alive; a client destroyed closes its connections.
  idle_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    // Cleared before CloseIdle, which arms the timer again for what remains. If the connection it
    // was set for has been reused meanwhile, this pass may close nothing and simply sets the next
    // time.
    self->idle_timer_armed_ = false;
    self->CloseIdle();
  });
}

// The texts are taken by value because the coroutine may suspend and must not depend on the
// caller's strings.
asio::awaitable<std::pair<Response, Error>> Client::Post(std::string origin_text,
                                                         std::string target,
                                                         std::string content_type, std::string body,
                                                         std::chrono::milliseconds timeout) {
  auto self = shared_from_this();  // the pool outlives every request in flight
  // Observed however the call ends: each co_return below passes through it.
  struct Timing {
    metrics::Histogram* durations;
    Clock::time_point start = Clock::now();
    ~Timing() {
      if (durations) durations->Observe(Clock::now() - start);
    }
  } timing{options_.request_durations};
  auto [origin, address_err] = ParseOrigin(origin_text);
  if (!address_err.ok())
    co_return std::pair{Response{}, Error("invalid address: " + address_err.message())};
  const HostPort& hp = origin.host;
  if (Error err = CheckTarget(target); !err.ok()) co_return std::pair{Response{}, err};
  if (Error err = CheckHeaderValue("Content-Type", content_type); !err.ok()) {
    co_return std::pair{Response{}, err};
  }
  // Both parts have passed their character checks, so they can go into a message without escaping.
  const std::string where = "Post \"" + origin.text + target + "\": ";

  Request request{bhttp::verb::post, target, 11};
  request.set(bhttp::field::host, hp.text);
  request.set(bhttp::field::content_type, content_type);
  request.keep_alive(true);
  request.body() = std::move(body);
  // Derives Content-Length from the body, so it must come after the body is set.
  request.prepare_payload();

  Deadline deadline;
  // Fixed once, before the loop, so a second attempt gets just the time that is left.
  if (timeout.count() > 0) deadline = Clock::now() + timeout;

  // Runs at most twice. The second pass skips the pool, because its other connections could be
  // just as stale as the one that failed.
  for (bool retried = false;; retried = true) {
    std::unique_ptr<Connection> conn;
    if (!retried) {
      // Newest first: the least likely to have been closed by the server.
      auto& pool = idle_[origin.text];
      while (!pool.empty() && !conn) {
        // Taken out of the pool before the probe: a candidate that fails it is closed at the end
        // of this iteration, and one in use cannot be handed to another request.
        std::unique_ptr<Connection> candidate = std::move(pool.back());
        pool.pop_back();
        if (StillOpen(candidate->tcp().socket())) conn = std::move(candidate);
      }
    }
    const bool reused = conn != nullptr;
    if (!conn) {
      auto [targets, resolve_err] = co_await Resolve(executor_, hp, deadline);
      if (!resolve_err.ok()) {
        co_return std::pair{Response{},
                            Error(where + "dial tcp " + hp.text + ": " + resolve_err.message())};
      }
      if (origin.tls) {
        if (!options_.tls) {
          auto [context, tls_err] = TlsClientContext("");
          if (!tls_err.ok()) co_return std::pair{Response{}, Error(where + tls_err.message())};
          // Stored in the client's options, so later https connections reuse the context instead
          // of loading the trust store again.
          options_.tls = std::move(context);
        }
        conn = std::make_unique<Connection>(executor_, *options_.tls);
      } else {
        conn = std::make_unique<Connection>(executor_);
      }
      if (Error err = co_await Connect(conn->tcp(), targets, deadline); !err.ok()) {
        co_return std::pair{Response{},
                            Error(where + "dial tcp " + hp.text + ": " + err.message())};
      }
      if (auto* tls = std::get_if<TlsStream>(&conn->stream)) {
        if (Error err = co_await Handshake(*tls, hp.host, deadline); !err.ok()) {
          co_return std::pair{
              Response{}, Error(where + "tls handshake with " + hp.text + ": " + err.message())};
        }
      }
    }

    const std::size_t max_body = options_.max_response_body;
    // Not a conditional expression: GCC 12 destroys a co_await's temporaries
    // there twice.
    Exchange outcome;
    if (auto* tls = std::get_if<TlsStream>(&conn->stream)) {
      outcome = co_await Send(*tls, conn->buffer, request, deadline, max_body);
    } else {
      outcome = co_await Send(std::get<beast::tcp_stream>(conn->stream), conn->buffer, request,
                              deadline, max_body);
    }
    if (outcome.err.ok()) {
      // Without keep_alive, `conn` is closed when it goes out of scope. In the pool it becomes
      // available to the next request for this origin.
      if (outcome.keep_alive) KeepIdle(origin.text, std::move(conn));
      co_return std::pair{std::move(outcome.response), Error()};
    }
    // A kept-alive connection the server dropped before answering is not a
    // failure of this request: send it once more on a fresh connection.
    if (reused && !retried && !outcome.got_bytes && !outcome.timed_out) continue;
    co_return std::pair{Response{}, Error(where + outcome.err.message())};
  }
}

}  // namespace platform::http
