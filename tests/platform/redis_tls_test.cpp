// The client and the subscriber over TLS, against a real TLS-only redis-server.
#include "platform/redis/tls.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/redis/client.h"
#include "platform/redis/subscriber.h"
#include "support/redis_server.h"
#include "support/run_async.h"
#include "support/sync_redis.h"
#include "support/test_certificates.h"

namespace {

namespace asio = boost::asio;
using platform::Error;
using platform::redis::Client;
using platform::redis::Message;
using platform::redis::Options;
using platform::redis::Subscriber;
using platform::redis::TlsContext;
using platform::redis::TlsSettings;
using test_support::MakeTestCertificates;
using test_support::RedisServer;
using test_support::RunAsync;
using test_support::TestCertificates;
using namespace std::chrono_literals;

// What the test client presents to a server of the test CA.
TlsSettings Trusting(const TestCertificates& certs) {
  return {certs.ca_cert, certs.client_cert, certs.client_key, "127.0.0.1", true};
}

std::shared_ptr<TlsContext> Context(const TlsSettings& settings) {
  auto [context, err] = TlsContext::Create(settings);
  EXPECT_TRUE(err.ok()) << err.message();
  return context;
}

asio::awaitable<std::pair<std::string, Error>> Ping(std::shared_ptr<Client> client) {
  co_return co_await client->Ping();
}

asio::awaitable<std::optional<Message>> NextMessage(std::shared_ptr<Subscriber> subscriber) {
  co_return co_await subscriber->Next();
}

asio::awaitable<Error> SubscribeTo(std::shared_ptr<Subscriber> subscriber, std::string channel) {
  co_return co_await subscriber->Subscribe(std::move(channel));
}

TEST(RedisTlsContext, FilesThatCannotBeUsedAreNamedWithoutTheirContents) {
  const TestCertificates& certs = MakeTestCertificates();
  const std::string garbage = certs.dir + "/garbage.pem";
  std::ofstream(garbage) << "-----BEGIN PRIVATE KEY-----\nkey-material-secret\n";
  const std::string missing = certs.dir + "/missing.pem";
  struct Case {
    const char* what;
    TlsSettings settings;
    std::string file;  // the error names it
    std::string cause;
  };
  const Case cases[] = {
      {"missing CA", {missing, "", "", "localhost"}, missing, "No such file or directory"},
      {"malformed CA", {garbage, "", "", "localhost"}, garbage, ""},
      {"CA is a directory", {certs.dir, "", "", "localhost"}, certs.dir, "Is a directory"},
      {"malformed certificate",
       {certs.ca_cert, garbage, certs.client_key, "localhost"},
       garbage,
       ""},
      {"missing key", {certs.ca_cert, certs.client_cert, missing, "localhost"}, missing, ""},
      {"malformed key", {certs.ca_cert, certs.client_cert, garbage, "localhost"}, garbage, ""},
      {"another certificate's key",
       {certs.ca_cert, certs.client_cert, certs.server_key, "localhost"},
       certs.server_key,
       "key values mismatch"},
      {"certificate without key",
       {certs.ca_cert, certs.client_cert, "", "localhost"},
       certs.client_cert,
       "without a key"},
  };
  for (const Case& c : cases) {
    auto [context, err] = TlsContext::Create(c.settings);
    EXPECT_EQ(context, nullptr) << c.what;
    ASSERT_FALSE(err.ok()) << c.what;
    EXPECT_NE(err.message().find(c.file), std::string::npos) << c.what << ": " << err.message();
    EXPECT_NE(err.message().find(c.cause), std::string::npos) << c.what << ": " << err.message();
    EXPECT_EQ(err.message().find("key-material-secret"), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find('\n'), std::string::npos) << c.what << ": " << err.message();
  }
}

class RedisTlsTest : public ::testing::Test {
 protected:
  const TestCertificates& certs_ = MakeTestCertificates();
  // Mutual TLS and a password: AUTH goes through the encrypted connection.
  RedisServer server_{{"tls-pw", 0, false, &certs_, true}};
  asio::io_context io_;

  Options Over(std::shared_ptr<TlsContext> tls) const {
    Options options;
    options.address = server_.address();
    options.password = server_.password();
    options.tls = std::move(tls);
    return options;
  }
};

TEST_F(RedisTlsTest, ClientAndSubscriberWorkOverMutualTls) {
  const auto tls = Context(Trusting(certs_));
  auto client = Client::Create(io_.get_executor(), Over(tls));
  auto [pong, err] = RunAsync(io_, Ping(client));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(pong, "PONG");

  // Server name by host name: the certificate's DNS entry.
  TlsSettings by_name = Trusting(certs_);
  by_name.server_name = "localhost";
  auto subscriber = Subscriber::Create(io_.get_executor(), Over(Context(by_name)));
  ASSERT_TRUE(RunAsync(io_, SubscribeTo(subscriber, "tls-channel")).ok());
  // A payload spanning several TLS records.
  const std::string payload(50000, 'x');
  test_support::SyncRedis publisher(server_.address(), server_.password(), tls);
  publisher.Command({"PUBLISH", "tls-channel", payload});
  auto message = RunAsync(io_, NextMessage(subscriber));
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->payload.size(), payload.size());
  subscriber->Close();
  client->Close();
}

TEST_F(RedisTlsTest, HandshakeFailuresNameTheCauseAndAreRetriedWithBackoff) {
  RedisServer plain;
  struct Case {
    const char* what;
    TlsSettings settings;
    std::string address;
    std::string cause;
  };
  const TlsSettings trusting = Trusting(certs_);
  TlsSettings other_name = trusting;
  other_name.server_name = "other.example";
  const Case cases[] = {
      // The client certificate is no CA of the server's.
      {"untrusted",
       {certs_.client_cert, certs_.client_cert, certs_.client_key, "127.0.0.1"},
       server_.address(),
       "certificate not trusted"},
      {"name mismatch", other_name, server_.address(),
       "server name mismatch: the certificate is not for other.example"},
      {"no client certificate",
       {certs_.ca_cert, "", "", "127.0.0.1"},
       server_.address(),
       "the server requires a client certificate"},
      // Which takes the hello for the start of a command and waits for its end.
      {"plain server", trusting, plain.address(),
       "redis: TLS handshake with " + plain.address() + " timed out"},
  };
  for (const Case& c : cases) {
    Options options = Over(Context(c.settings));
    options.address = c.address;
    options.command_timeout = 1500ms;
    options.connect_timeout = 300ms;
    auto client = Client::Create(io_.get_executor(), options);
    auto [pong, err] = RunAsync(io_, Ping(client));
    ASSERT_FALSE(err.ok()) << c.what;
    EXPECT_NE(err.message().find(c.cause), std::string::npos) << c.what << ": " << err.message();
    EXPECT_EQ(err.message().find(server_.password()), std::string::npos) << err.message();
    const auto stats = client->stats();
    EXPECT_EQ(stats.connections, 0u) << c.what;
    // Dialled again, after growing pauses: a few dozen at most in the time limit.
    EXPECT_GE(stats.dials, 2u) << c.what;
    EXPECT_LE(stats.dials, 30u) << c.what;
    client->Close();
  }
}

TEST_F(RedisTlsTest, VerificationOffTakesAnyCertificate) {
  TlsSettings settings{certs_.client_cert, certs_.client_cert, certs_.client_key, "other.example",
                       false};
  auto client = Client::Create(io_.get_executor(), Over(Context(settings)));
  auto [pong, err] = RunAsync(io_, Ping(client));
  EXPECT_TRUE(err.ok()) << err.message();
  client->Close();
}

}  // namespace
