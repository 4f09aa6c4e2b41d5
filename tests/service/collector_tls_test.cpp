// An https collector address: records reach the collector stand-in over TLS,
// verified against VORKA_COLLECTOR_TLS_CA; a CA file that cannot be used stops
// start-up with one line naming it.
#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/http_sink.h"
#include "support/occurrences.h"
#include "support/service_fixture.h"
#include "support/test_certificates.h"

namespace {

using namespace std::chrono_literals;
using test_support::kCandleChannel;
using test_support::MakeTestCertificates;

// Both tests run the binary against a collector address that begins with https. The first lets
// records through a TLS sink and checks their path and instrument; the second gives CA files that
// cannot be loaded and expects the process to exit by itself.
class CollectorTlsTest : public test_support::ServiceTest {
 protected:
  CollectorTlsTest() : ServiceTest(test_support::kE2eConfig) {}
};

TEST_F(CollectorTlsTest, RecordsReachAnHttpsCollector) {
  const auto& certs = MakeTestCertificates();
  test_support::HttpSink sink({"127.0.0.1", certs.server_cert, certs.server_key});
  auto vorka = Start({{"VORKA_MAKESOFTCANDLE", "true"},
                      {"VORKA_COLLECTOR_TLS_CA", certs.ca_cert},
                      {"BRANO_FluentBitUrl", "https://localhost:" + std::to_string(sink.port())}});
  ASSERT_TRUE(Subscribed(kCandleChannel)) << vorka->Stderr();
  // All three candles fall in one 5m period: their offsets of 0, 60000 and 120000 ms stay below
  // 300000. Each is still expected to ship its own record, hence the wait for three.
  const std::int64_t start = 1735689600000;  // a 5m period's start, after the segments'
  for (int i = 0; i < 3; ++i) {
    Publish(kCandleChannel, test_support::CandleJson("BTC-USDT", start + i * 60'000));
  }
  ASSERT_TRUE(sink.WaitForRecords(3, 30s)) << vorka->Stderr();
  for (const auto& [target, record] : sink.Records()) {
    EXPECT_EQ(target, "/gorvane.log.candle.5m");
    EXPECT_NE(record.find(R"("instID":"BTC-USDT")"), std::string::npos) << record;
  }
  EXPECT_EQ(vorka->Stderr().find("tls handshake"), std::string::npos) << vorka->Stderr();
}

TEST_F(CollectorTlsTest, AnUnusableCaFileStopsStartUp) {
  const std::string dir = MakeTestCertificates().dir;
  const std::string garbage = dir + "/not-a-ca.pem";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // binary starts. It has PEM markers around a body that does not decode, unlike the absent file,
  // which fails on opening.
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  for (const std::string& file : {dir + "/absent.pem", garbage}) {
    SCOPED_TRACE(file);
    auto vorka =
        Start({{"VORKA_COLLECTOR_TLS_CA", file}, {"BRANO_FluentBitUrl", "https://localhost:9"}});
    // Waiting for the exit first means the log read below is that of a finished process.
    EXPECT_EQ(vorka->WaitExit(30s), 1) << vorka->Stderr();
    const std::string log = vorka->Stderr();
    EXPECT_EQ(test_support::Occurrences(log, "VORKA_COLLECTOR_TLS_CA: " + file + ": "), 1u) << log;
    EXPECT_EQ(log.find("vorka started"), std::string::npos) << log;
  }
}

}  // namespace
