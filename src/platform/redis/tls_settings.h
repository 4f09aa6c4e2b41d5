#pragma once

#include <string>

namespace platform::redis {

// How to speak TLS to one server (see TlsContext).
struct TlsSettings {
  std::string ca_file;    // trusted CAs (PEM); empty: the system's trust store
  std::string cert_file;  // client certificate chain (PEM), for mutual TLS; with key_file
  std::string key_file;   // its private key (PEM, not encrypted)
  // Sent as SNI (unless an IP address) and checked against the certificate.
  std::string server_name;
  bool verify = true;  // off: any certificate is taken

  friend bool operator==(const TlsSettings&, const TlsSettings&) = default;
};

}  // namespace platform::redis
