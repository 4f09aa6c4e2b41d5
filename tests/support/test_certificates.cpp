/*
 * Makes a throwaway CA with a server and a client certificate by running openssl in a fresh
 * temporary directory. The first MakeTestCertificates call constructs the static Made, whose
 * constructor creates the CA and then has SignedCertificate sign with it, so that order must stay.
 */
#include "support/test_certificates.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/run_program.h"

namespace test_support {
namespace {

// Runs `openssl` with `args`; throws with its output unless it succeeds.
void OpenSsl(std::vector<std::string> args) {
  // Shifts the caller's arguments by one, so args[1] in the message below is the subcommand, such
  // as "req".
  args.insert(args.begin(), "openssl");
  if (auto [status, output] = RunProgram(args); status != 0) {
    throw std::runtime_error("MakeTestCertificates: openssl " + args[1] + " failed: " + output);
  }
}

// A P-256 key and a certificate for `subject` signed by the CA, with `extensions`.
void SignedCertificate(const TestCertificates& certs, const std::string& name,
                       const std::string& subject, const std::string& extensions) {
  const std::string base = certs.dir + "/" + name;
  // The temporary stream closes at the end of this statement, so the extensions are on disk before
  // openssl reads them.
  std::ofstream(base + ".ext") << extensions;
  OpenSsl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", base + ".key", "-out", base + ".csr", "-subj", subject});
  OpenSsl({"x509", "-req", "-in", base + ".csr", "-CA", certs.ca_cert, "-CAkey", certs.ca_key,
           "-CAcreateserial", "-days", "3650", "-extfile", base + ".ext", "-out", base + ".crt"});
}

struct Made {
  TestCertificates certs;

  Made() {
    std::string dir = (std::filesystem::temp_directory_path() / "vorka-certs-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the mutable string; the paths below need the final
    // name.
    if (::mkdtemp(dir.data()) == nullptr) {
      throw std::runtime_error("MakeTestCertificates: no temporary directory");
    }
    certs = {dir,
             dir + "/ca.crt",
             dir + "/ca.key",
             dir + "/server.crt",
             dir + "/server.key",
             dir + "/client.crt",
             dir + "/client.key"};
    OpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", certs.ca_key, "-out", certs.ca_cert, "-days", "3650", "-subj",
             "/CN=vorka test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    SignedCertificate(certs, "server", "/CN=localhost",
                      "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                      "extendedKeyUsage=serverAuth\n");
    SignedCertificate(certs, "client", "/CN=vorka test client", "extendedKeyUsage=clientAuth\n");
  }
  ~Made() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(certs.dir, ignored);
  }
};

}  // namespace

const TestCertificates& MakeTestCertificates() {
  // If the constructor throws, the static stays uninitialised and the next call tries again.
  static const Made made;
  return made.certs;
}

}  // namespace test_support
