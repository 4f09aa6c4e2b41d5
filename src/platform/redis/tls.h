#pragma once

#include <memory>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include "platform/error.h"
#include "platform/redis/tls_settings.h"

namespace platform::redis {

// A TLS connection over a connection's own socket.
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

// The TLS client context of one server: its files read once, then shared by
// every connection to it, on any thread (OpenSSL allows that once a context
// is set up and no longer changed).
class TlsContext {
 public:
  // Reads the files; an unreadable or malformed one is an error naming it
  // (never its contents).
  static std::pair<std::shared_ptr<TlsContext>, Error> Create(TlsSettings settings);

  // Sets up a stream made on this context for the handshake: its server name
  // and verification.
  Error Prepare(TlsStream& stream) const;
  // Why a handshake or a read on `stream` failed with `ec`: the certificate
  // is not trusted, names another server, or the protocol failed.
  std::string FailureCause(const boost::system::error_code& ec, TlsStream& stream) const;

  boost::asio::ssl::context& context() { return context_; }
  const TlsSettings& settings() const { return settings_; }

 private:
  explicit TlsContext(TlsSettings settings);

  TlsSettings settings_;
  boost::asio::ssl::context context_;
};

}  // namespace platform::redis
