// The client against the collector stand-in over TLS: records arrive on one
// kept-alive connection, a certificate that does not verify is refused with
// its cause, and the time limit holds whether the server is silent before or
// after the handshake.
#include <fstream>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/client.h"
#include "support/http_sink.h"
#include "support/run_async.h"
#include "support/test_certificates.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using test_support::HttpSink;
using test_support::MakeTestCertificates;
using test_support::SinkReply;

HttpSink TlsSink(std::string host = "127.0.0.1") {
  const auto& certs = MakeTestCertificates();
  return HttpSink({std::move(host), certs.server_cert, certs.server_key});
}

// A client that trusts the test CA, or the system's trust store for an empty file.
std::shared_ptr<Client> TrustingClient(boost::asio::io_context& io, const std::string& ca_file) {
  auto [context, err] = TlsClientContext(ca_file);
  EXPECT_TRUE(err.ok()) << err.message();
  Options options;
  options.tls = context;
  return Client::Create(io.get_executor(), options);
}

TEST(HttpsClientTest, RecordsArriveOnOneKeptAliveConnection) {
  boost::asio::io_context io;
  HttpSink sink = TlsSink();
  auto client = TrustingClient(io, MakeTestCertificates().ca_cert);
  // By name (SNI and a DNS name) and by address (an IP address in the certificate).
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    const std::string origin = "https://" + host + ":" + std::to_string(sink.port());
    for (int i = 0; i < 3; ++i) {
      auto [res, err] =
          test_support::RunAsync(io, client->Post(origin, "/gorvane.log.rsi.1m", "application/json",
                                                  R"({"n":)" + std::to_string(i) + "}"));
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(res.status, 201);
    }
    EXPECT_EQ(client->IdleConnections(origin), 1u) << origin;
  }
  EXPECT_EQ(sink.Connections(), 2);  // one per origin
  const auto records = sink.Records();
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[5], (std::pair<std::string, std::string>{"/gorvane.log.rsi.1m", R"({"n":2})"}));
}

TEST(HttpsClientTest, ACertificateThatDoesNotVerifyIsRefusedWithItsCause) {
  boost::asio::io_context io;
  HttpSink sink = TlsSink("127.0.0.2");  // an address the certificate does not name
  struct Case {
    const char* name;
    std::string ca_file, origin, error;
  };
  const std::string port = std::to_string(sink.port());
  const Case cases[] = {
      {"an unknown CA", "", "https://127.0.0.2:" + port,
       "tls handshake with 127.0.0.2:" + port +
           ": certificate verify failed: unable to get local issuer certificate"},
      {"another address", MakeTestCertificates().ca_cert, "https://127.0.0.2:" + port,
       "certificate verify failed: IP address mismatch"},
  };
  for (const Case& c : cases) {
    auto [res, err] = test_support::RunAsync(
        io, TrustingClient(io, c.ca_file)->Post(c.origin, "/t", "application/json", "{}"));
    EXPECT_NE(err.message().find(c.error), std::string::npos) << c.name << ": " << err.message();
  }
  EXPECT_TRUE(sink.Requests().empty());
}

TEST(HttpsClientTest, TimeLimitHoldsBeforeAndAfterTheHandshake) {
  boost::asio::io_context io;
  HttpSink sink = TlsSink();
  sink.SetReply(SinkReply::Hang, SinkReply::Hang);
  // Accepts, and never says a word: not even the handshake's.
  boost::asio::io_context silent_io;
  boost::asio::ip::tcp::acceptor silent(silent_io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  struct Case {
    std::string origin, error;
  };
  const Case cases[] = {
      {"https://localhost:" + std::to_string(sink.port()), "read response: i/o timeout"},
      {"https://localhost:" + std::to_string(silent.local_endpoint().port()),
       "tls handshake with localhost:" + std::to_string(silent.local_endpoint().port()) +
           ": i/o timeout"},
  };
  auto client = TrustingClient(io, MakeTestCertificates().ca_cert);
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto [res, err] =
        test_support::RunAsync(io, client->Post(c.origin, "/t", "application/json", "{}", 200ms));
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  }
  EXPECT_EQ(sink.Requests().size(), 1u);  // a timeout is not retried
}

TEST(TlsClientContextTest, AnUnusableCaFileIsNamedWithTheCause) {
  const std::string dir = MakeTestCertificates().dir;
  std::ofstream(dir + "/garbage.pem") << "not a certificate\n";
  struct Case {
    std::string file, error;
  };
  const Case cases[] = {
      {dir + "/absent.pem", dir + "/absent.pem: No such file or directory"},
      {dir + "/garbage.pem", dir + "/garbage.pem: no PEM CA certificate ("},
      {dir, dir + ": Is a directory"},
  };
  for (const Case& c : cases) {
    auto [context, err] = TlsClientContext(c.file);
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << err.message();
  }
}

}  // namespace
}  // namespace platform::http
