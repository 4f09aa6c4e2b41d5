// The binary between two TLS-only redis-servers that ask for client certificates.
#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "support/http_get.h"
#include "support/occurrences.h"
#include "support/service_fixture.h"
#include "support/test_certificates.h"

namespace {

using namespace std::chrono_literals;
using test_support::CandleJson;
using test_support::Eventually;
using test_support::HttpGet;
using test_support::kCandleChannel;
using test_support::MakeTestCertificates;
using test_support::RedisServerOptions;
using test_support::TestCertificates;

RedisServerOptions MutualTls() {
  RedisServerOptions options;
  options.tls = &MakeTestCertificates();
  options.tls_auth_clients = true;
  return options;
}

class TlsServiceTest : public test_support::ServiceTest {
 protected:
  // The local store's CA and server name come from the file, its client
  // certificate from the environment.
  TlsServiceTest()
      : ServiceTest(R"({"e2eEnv": {"focusList": ["BTC-USDT"],
                                   "redis": {"tls": true, "tlsCa": ")" +
                        MakeTestCertificates().ca_cert + R"(", "tlsServerName": "localhost"}}})",
                    MutualTls(), MutualTls()) {}

  // Every store reached with the test client certificate; `env` adds or overrides.
  std::unique_ptr<test_support::ChildProcess> StartOverTls(
      std::map<std::string, std::string> env = {}) {
    std::map<std::string, std::string> all = {
        {"VORKA_LOCAL_REDIS_TLS_CERT", certs_.client_cert},
        {"VORKA_LOCAL_REDIS_TLS_KEY", certs_.client_key},
        {"VORKA_UPSTREAM_REDIS_up_TLS", "true"},
        {"VORKA_UPSTREAM_REDIS_up_TLS_CA", certs_.ca_cert},
        {"VORKA_UPSTREAM_REDIS_up_TLS_CERT", certs_.client_cert},
        {"VORKA_UPSTREAM_REDIS_up_TLS_KEY", certs_.client_key},
        {"VORKA_STORE_TIMEOUT_MS", "1000"},
        {"VORKA_METRICS_ADDR", "127.0.0.1:" + std::to_string(metrics_port_)},
    };
    for (auto& [name, value] : env) all[name] = value;
    return Start(all);
  }

  const TestCertificates& certs_ = MakeTestCertificates();
  const int metrics_port_ = test_support::FreePort();
};

// Candles subscribed, stored and averaged exactly as over TCP.
TEST_F(TlsServiceTest, CandlesFlowFromATlsUpstreamIntoATlsLocalStore) {
  auto vorka = StartOverTls({{"VORKA_MAKEMAX", "true"}});
  ASSERT_TRUE(Subscribed(kCandleChannel)) << vorka->Stderr();
  // Recent minutes: range reads drop members older than their retention window.
  constexpr std::int64_t kMinute = 60000;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::int64_t start = now / kMinute * kMinute - 10 * kMinute;
  for (int i = 0; i < 7; ++i) {
    Publish(kCandleChannel, CandleJson("BTC-USDT", start + i * kMinute));
  }
  const std::string last = std::to_string(start + 6 * kMinute);
  ASSERT_TRUE(Stored("candle1m|BTC-USDT|ts:" + last)) << vorka->Stderr();
  ASSERT_TRUE(Stored("ma7|candle1m|BTC-USDT|ts:" + last)) << vorka->Stderr();
  EXPECT_EQ(local_cli_.Command({"ZCARD", "candle1m|BTC-USDT|sortedSet"}).integer, 7);
  EXPECT_TRUE(Eventually([&] { return HttpGet(metrics_port_, "/healthz").status == 200; }))
      << vorka->Stderr();
  const std::string out = vorka->Stderr();
  EXPECT_EQ(out.find("redis状态不可用"), std::string::npos) << out;
  EXPECT_EQ(out.find("verification is off"), std::string::npos) << out;
}

// The local store refuses the handshake, or the service refuses the store's:
// the start-up check and each lost candle name the cause, nothing is stored,
// the service keeps trying and stays up, and /healthz and the connection
// count show the store as down.
TEST_F(TlsServiceTest, LocalStoreHandshakeFailureNamesItsCauseAndTheServiceStaysUp) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string cause;
  };
  const Case cases[] = {
      // The client certificate is no CA of the server's.
      {"untrusted", {{"VORKA_LOCAL_REDIS_TLS_CA", certs_.client_cert}}, "certificate not trusted"},
      {"name mismatch",
       {{"VORKA_LOCAL_REDIS_TLS_SERVER_NAME", "other.example"}},
       "server name mismatch: the certificate is not for other.example"},
      {"no client certificate",
       {{"VORKA_LOCAL_REDIS_TLS_CERT", ""}, {"VORKA_LOCAL_REDIS_TLS_KEY", ""}},
       "the server requires a client certificate"},
  };
  const std::string identity = "(local store at " + local_.address() + ", database 0)";
  for (const Case& c : cases) {
    auto vorka = StartOverTls(c.env);
    ASSERT_TRUE(vorka->WaitFor("vorka started", 20s)) << c.what << vorka->Stderr();
    const std::regex check("level=error msg=\"redis状态不可用:" + local_.address() +
                           "0 redis: [^\"]*" + c.cause + "[^\"]* \\" +
                           identity.substr(0, identity.size() - 1) + "\\)\"");
    EXPECT_TRUE(std::regex_search(vorka->Stderr(), check)) << c.what << vorka->Stderr();
    ASSERT_TRUE(Subscribed(kCandleChannel)) << c.what << vorka->Stderr();
    Publish(kCandleChannel, CandleJson("BTC-USDT", 1700000000000));
    ASSERT_TRUE(vorka->WaitFor("candle lost: candle1m|BTC-USDT|ts:1700000000000 SET: ", 20s))
        << c.what << vorka->Stderr();
    const std::string out = vorka->Stderr();
    const std::string lost = out.substr(out.find("candle lost: "));
    EXPECT_NE(lost.substr(0, lost.find('\n')).find(c.cause), std::string::npos) << c.what << out;
    EXPECT_EQ(HttpGet(metrics_port_, "/healthz").status, 503) << c.what;
    EXPECT_NE(HttpGet(metrics_port_, "/metrics")
                  .body.find("vorka_store_connections_total{store=\"local\"} 0\n"),
              std::string::npos)
        << c.what;
    EXPECT_TRUE(vorka->Running()) << c.what << out;
    EXPECT_EQ(local_cli_.Command({"DBSIZE"}).integer, 0) << c.what;
  }
}

// A file that cannot be used stops start-up with one line naming it, before
// the service starts.
TEST_F(TlsServiceTest, UnusableTlsFileStopsStartUpNamingIt) {
  const std::string garbage = dir_.string() + "/garbage.pem";
  std::ofstream(garbage) << "not a certificate\n";
  const std::string missing = dir_.string() + "/missing.pem";
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string line;
  };
  const Case cases[] = {
      {"malformed upstream certificate",
       {{"VORKA_UPSTREAM_REDIS_up_TLS_CERT", garbage}},
       "upstream store up at " + upstream_.address() + ", database 0: TLS certificate file " +
           garbage + ": "},
      {"missing local CA",
       {{"VORKA_LOCAL_REDIS_TLS_CA", missing}},
       "local store at " + local_.address() + ", database 0: TLS CA file " + missing +
           ": No such file or directory"},
  };
  for (const Case& c : cases) {
    auto vorka = StartOverTls(c.env);
    EXPECT_EQ(vorka->WaitExit(20s), std::optional<int>(1)) << c.what << vorka->Stderr();
    const std::string out = vorka->Stderr();
    EXPECT_EQ(test_support::Occurrences(out, "level=error"), 1u) << c.what << out;
    EXPECT_NE(out.find("level=error msg=\"" + c.line), std::string::npos) << c.what << out;
    EXPECT_EQ(out.find("vorka started"), std::string::npos) << c.what << out;
  }
}

}  // namespace
