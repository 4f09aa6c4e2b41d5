#pragma once

#include <string>

namespace test_support {

// PEM files in one private directory: a CA, a server certificate for
// DNS:localhost and IP:127.0.0.1 and a client certificate, both signed by it;
// the keys are not encrypted.
struct TestCertificates {
  std::string dir, ca_cert, ca_key, server_cert, server_key, client_cert, client_key;
};

// Made once per test process with the openssl command line (throws
// std::runtime_error when that fails); the directory is removed at exit.
const TestCertificates& MakeTestCertificates();

}  // namespace test_support
