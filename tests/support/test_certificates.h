#pragma once

#include <string>

namespace test_support {

// PEM files made for tests: a CA, a server certificate for DNS:localhost and
// IP:127.0.0.1 and a client certificate, both signed by the CA, each with its
// unencrypted key. Paths, all in `dir`.
struct TestCertificates {
  std::string dir, ca_cert, ca_key, server_cert, server_key, client_cert, client_key;
};

// Made once per test process with the openssl command into a private
// temporary directory, removed at exit; throws std::runtime_error, with
// openssl's output, when that fails.
const TestCertificates& MakeTestCertificates();

}  // namespace test_support
