#include "support/test_certificates.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace test_support {
namespace {

namespace fs = std::filesystem;

// Runs one openssl command in `dir`; its output goes to a log there, shown when it fails.
void OpenSsl(const std::string& dir, const std::string& args) {
  const std::string log = dir + "/openssl.log";
  const std::string command = "cd '" + dir + "' && openssl " + args + " >'" + log + "' 2>&1";
  if (std::system(command.c_str()) != 0) {
    std::ostringstream out;
    out << std::ifstream(log).rdbuf();
    throw std::runtime_error("openssl " + args + " failed: " + out.str());
  }
}

// A P-256 key and a certificate for `subject` signed by the CA, with `extensions`.
void SignedPair(const std::string& dir, const std::string& name, const std::string& subject,
                const std::string& extensions) {
  std::ofstream(dir + "/" + name + ".ext") << extensions;
  OpenSsl(dir, "req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
                   ".key -out " + name + ".csr -subj '/CN=" + subject + "'");
  OpenSsl(dir, "x509 -req -in " + name +
                   ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out " + name +
                   ".crt -extfile " + name + ".ext");
}

struct Made {
  TestCertificates files;
  Made() {
    std::string pattern = (fs::temp_directory_path() / "vorka-certs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    const std::string dir = pattern;
    files = {dir,
             dir + "/ca.crt",
             dir + "/ca.key",
             dir + "/server.crt",
             dir + "/server.key",
             dir + "/client.crt",
             dir + "/client.key"};
    OpenSsl(dir,
            "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
            "-out ca.crt -days 2 -subj '/CN=vorka test CA' "
            "-addext 'basicConstraints=critical,CA:TRUE' "
            "-addext 'keyUsage=critical,keyCertSign,cRLSign'");
    SignedPair(dir, "server", "localhost",
               "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
               "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
    SignedPair(dir, "client", "vorka test client",
               "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=clientAuth\n");
  }
  ~Made() {
    std::error_code ignored;
    fs::remove_all(files.dir, ignored);
  }
};

}  // namespace

const TestCertificates& MakeTestCertificates() {
  static const Made made;
  return made.files;
}

}  // namespace test_support
