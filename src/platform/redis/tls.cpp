/*
 * Sets up TLS for client connections with OpenSSL through Boost.Asio and puts failures into words.
 * Create loads the trusted CAs and an optional client certificate into one shared context; Prepare
 * then gives a single stream its server name and must run before the handshake, which uses it;
 * FailureCause explains an error code afterwards. OpenSSL keeps its errors in a per-thread queue,
 * so the code clears it before loading and reads it right after a failed call.
 */
#include "platform/redis/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

namespace platform::redis {
namespace {

namespace asio = boost::asio;

// The first error OpenSSL queued (the most specific one), and the queue cleared.
std::string OpenSslReason() {
  // An entry left in the queue would be taken for the cause of a later, unrelated failure, hence
  // the clearing even when no text is found.
  const unsigned long code = ERR_peek_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? reason : "not understood";
}

// A file OpenSSL is about to read: an error naming it when it cannot be read,
// with the system's cause, which OpenSSL's own errors would blur.
Error Readable(const std::string& what, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("TLS " + what + " " + path + ": " + std::strerror(errno));
  char byte = 0;
  // Opening a directory succeeds and only reading it fails, so one byte is tried. An empty file
  // gives 0 and passes; OpenSSL then reports that it finds nothing to load.
  const ssize_t n = ::read(fd, &byte, 1);
  // Saved because close may overwrite errno.
  const int cause = errno;
  ::close(fd);
  if (n < 0) return Error("TLS " + what + " " + path + ": " + std::strerror(cause));
  return Error();
}

Error Malformed(const std::string& what, const std::string& path) {
  return Error("TLS " + what + " " + path + ": " + OpenSslReason());
}

// An encrypted key would otherwise make OpenSSL ask for its passphrase on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

TlsContext::TlsContext(TlsSettings settings)
    : settings_(std::move(settings)), context_(asio::ssl::context::tls_client) {}

std::pair<std::shared_ptr<TlsContext>, Error> TlsContext::Create(TlsSettings settings) {
  std::shared_ptr<TlsContext> tls(new TlsContext(std::move(settings)));
  const TlsSettings& s = tls->settings_;
  SSL_CTX* ctx = tls->context_.native_handle();
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_passwd_cb(ctx, NoPassphrase);
  if (s.cert_file.empty() != s.key_file.empty()) {
    return {nullptr,
            Error(s.cert_file.empty() ? "TLS key file " + s.key_file + " without a certificate"
                                      : "TLS certificate file " + s.cert_file + " without a key")};
  }
  // A CA file takes the place of the system's trust store, it does not add to it.
  if (!s.ca_file.empty()) {
    if (Error err = Readable("CA file", s.ca_file); !err.ok()) return {nullptr, err};
    if (SSL_CTX_load_verify_locations(ctx, s.ca_file.c_str(), nullptr) != 1) {
      return {nullptr, Malformed("CA file", s.ca_file)};
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return {nullptr, Error("TLS: the system's trust store: " + OpenSslReason())};
  }
  if (!s.cert_file.empty()) {
    if (Error err = Readable("certificate file", s.cert_file); !err.ok()) return {nullptr, err};
    // The certificate goes in before the key, as OpenSSL compares a key with the certificate
    // already loaded.
    if (SSL_CTX_use_certificate_chain_file(ctx, s.cert_file.c_str()) != 1) {
      return {nullptr, Malformed("certificate file", s.cert_file)};
    }
    if (Error err = Readable("key file", s.key_file); !err.ok()) return {nullptr, err};
    // Also refuses the key of another certificate.
    if (SSL_CTX_use_PrivateKey_file(ctx, s.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return {nullptr, Malformed("key file", s.key_file)};
    }
  }
  SSL_CTX_set_verify(ctx, s.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  return {tls, Error()};
}

Error TlsContext::Prepare(TlsStream& stream) const {
  SSL* ssl = stream.native_handle();
  const std::string& name = settings_.server_name;
  // A numeric address leaves not_ip clear: no SNI is sent and the certificate must list that IP. A
  // host name is used both for SNI and for the host check.
  boost::system::error_code not_ip;
  (void)asio::ip::make_address(name, not_ip);
  // SNI carries host names only.
  if (not_ip && !name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    ERR_clear_error();
    return Error("TLS: server name " + name + " cannot be sent");
  }
  if (!settings_.verify) return Error();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must be a whole label: "*.example.com" can match, "r*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int set = not_ip ? X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size())
                         : X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  // OpenSSL accepts an empty host and then checks no name at all, so an empty one is turned into
  // an error here.
  if (set != 1 || name.empty()) {
    ERR_clear_error();
    return Error("TLS: server name \"" + name + "\" cannot be checked");
  }
  return Error();
}

std::string TlsContext::FailureCause(const boost::system::error_code& ec, TlsStream& stream) const {
  if (settings_.verify) {
    // Looked at before ec, which for a rejected certificate only says that verification failed.
    const long result = SSL_get_verify_result(stream.native_handle());
    if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      return "server name mismatch: the certificate is not for " + settings_.server_name;
    }
    if (result != X509_V_OK) {
      return std::string("certificate not trusted: ") + X509_verify_cert_error_string(result);
    }
  }
  if (ec == asio::ssl::error::stream_truncated) {
    return "protocol error: the server closed the connection";
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    const auto code = static_cast<unsigned long>(ec.value());
    // In TLS 1.3 the server judges the client's certificate after the client has finished its side
    // of the handshake, so this alert can arrive with a later read.
    if (ERR_GET_REASON(code) == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED) {
      return "the server requires a client certificate";
    }
    // Null for a code OpenSSL has no text for; the error code's own message is used then.
    const char* reason = ERR_reason_error_string(code);
    return std::string("protocol error: ") + (reason ? reason : ec.message().c_str());
  }
  return ec.message();
}

}  // namespace platform::redis
