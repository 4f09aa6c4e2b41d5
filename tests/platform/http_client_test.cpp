/*
 * Drives the HTTP client against a sink that records requests and counts connections, so that
 * reuse, retry and refusal can be told apart by those counts. Each call is a coroutine run to its
 * end on the test's io_context; between such runs nothing on the client's loop moves, idle timers
 * included. Besides pooling, retries, dial errors, time limits and the duration histogram, table
 * tests fix how addresses, origins and whole responses are parsed and how a response is printed on
 * one line.
 */
#include "platform/http/client.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/http_sink.h"
#include "support/redis_server.h"
#include "support/run_async.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using test_support::HttpSink;
using test_support::SinkReply;

// Each test gets its own sink, io_context and client, so the connection and request counts start
// at zero and no pooled connection carries over.
class HttpClientTest : public ::testing::Test {
 protected:
  std::pair<Response, Error> Post(const std::string& target, const std::string& body,
                                  const std::string& content_type = "application/json") {
    return test_support::RunAsync(io_, client_->Post(sink_.address(), target, content_type, body));
  }

  HttpSink sink_;
  // Must come before client_, which is built on its executor and is then destroyed first.
  boost::asio::io_context io_;
  std::shared_ptr<Client> client_ = Client::Create(io_.get_executor());
};

TEST_F(HttpClientTest, PostsTheBodyAndReturnsTheCollectorsAnswer) {
  auto [res, err] = Post("/gorvane.log.candle.1m", R"({"a":1})");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.reason, "Created");
  EXPECT_EQ(OneLine(res), "201 Created (Content-Length: 0)");

  // An empty body is what makes the sink answer 400 with a text of its own.
  auto [bad, bad_err] = Post("/t", "");
  ASSERT_TRUE(bad_err.ok()) << bad_err.message();
  EXPECT_EQ(bad.status, 400);  // an error status is still a response
  EXPECT_EQ(bad.body, "no payload found");

  const auto requests = sink_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/gorvane.log.candle.1m");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("Host"), sink_.address());
  EXPECT_EQ(requests[0].body, R"({"a":1})");
}

TEST_F(HttpClientTest, KeepsConnectionsAliveAndReusesThem) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Post("/t", "[]").second.ok());
  EXPECT_EQ(sink_.Connections(), 1);
  EXPECT_EQ(client_->IdleConnections(sink_.address()), 1u);

  // Requests at the same time each need a connection; afterwards the pool keeps them.
  std::vector<boost::asio::awaitable<void>> tasks;
  int ok = 0;
  for (int i = 0; i < 3; ++i) {
    // The coroutine takes its values as parameters, which live in its frame. Captures would sit in
    // the closure, and that is destroyed at the end of this statement, before the coroutine has
    // run. `ok` is a reference to the test's local, which outlasts the run.
    tasks.push_back([](std::shared_ptr<Client> c, std::string address,
                       int& ok) -> boost::asio::awaitable<void> {
      if ((co_await c->Post(address, "/t", "application/json", "{}")).second.ok()) ++ok;
    }(client_, sink_.address(), ok));
  }
  test_support::RunAllAsync(io_, std::move(tasks));
  EXPECT_EQ(ok, 3);
  // One of the three posts took the idle connection and the other two dialled: 1 + 2. The posts
  // that follow run one at a time and add none.
  EXPECT_EQ(sink_.Connections(), 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Post("/t", "[]").second.ok());
  EXPECT_EQ(sink_.Connections(), 3);
}

// The sink never closes an idle connection itself: one that ends while
// idle was closed by the client.
TEST_F(HttpClientTest, ClosesAConnectionIdlePastItsLimitAndReusesOneWithin) {
  const auto client_with = [&](std::chrono::milliseconds idle) {
    Options options;
    options.idle_timeout = idle;
    return Client::Create(io_.get_executor(), options);
  };
  const auto post = [&](const std::shared_ptr<Client>& client) {
    return test_support::RunAsync(io_,
                                  client->Post(sink_.address(), "/t", "application/json", "{}"));
  };
  // Runs the client's loop until the sink has no open connection, or 10 s.
  const auto all_closed = [&] {
    return test_support::RunAsync(io_, [](HttpSink& sink) -> boost::asio::awaitable<bool> {
      // 500 waits of 20 ms make up the 10 s. Sleeping on io_ keeps the loop running, without which
      // the client could not act on an idle limit that has passed.
      for (int i = 0; i < 500 && sink.OpenConnections() > 0; ++i) {
        co_await test_support::SleepFor(20ms);
      }
      co_return sink.OpenConnections() == 0;
    }(sink_));
  };

  auto lasting = client_with(60s);
  ASSERT_TRUE(post(lasting).second.ok());
  test_support::RunAsync(io_, test_support::SleepFor(100ms));
  ASSERT_TRUE(post(lasting).second.ok());
  EXPECT_EQ(sink_.Connections(), 1);  // reused within its limit
  EXPECT_EQ(lasting->IdleConnections(sink_.address()), 1u);
  // Has to happen before all_closed runs: with a limit of 60 s this idle connection would outlast
  // the 10 s wait.
  lasting.reset();  // closes what it kept

  auto brief = client_with(100ms);
  ASSERT_TRUE(post(brief).second.ok());
  ASSERT_TRUE(all_closed());
  EXPECT_EQ(brief->IdleConnections(sink_.address()), 0u);
  ASSERT_TRUE(post(brief).second.ok());
  // Connections() is a running total, not the number open now: one for `lasting` and two for
  // `brief`.
  EXPECT_EQ(sink_.Connections(), 3);       // a new one after the close
  EXPECT_EQ(sink_.Requests().size(), 4u);  // and nothing retried

  // A limit of zero keeps no connection at all.
  auto none = client_with(0ms);
  ASSERT_TRUE(post(none).second.ok());
  EXPECT_EQ(none->IdleConnections(sink_.address()), 0u);
  ASSERT_TRUE(post(none).second.ok());
  // Both posts of `none` dialled, which takes the total from 3 to 5.
  EXPECT_EQ(sink_.Connections(), 5);
}

TEST_F(HttpClientTest, ConnectionClosedByTheServerWhileIdleIsReplaced) {
  ASSERT_TRUE(Post("/t", "{}").second.ok());
  sink_.DropIdleConnections();
  auto [res, err] = Post("/t", R"({"n":2})");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(sink_.Connections(), 2);
  // Two requests in all: the second post reached the sink once, over the new connection, and the
  // dropped one delivered nothing.
  EXPECT_EQ(sink_.Requests().size(), 2u);
}

// Only a reused connection that fails before any byte of the answer is retried,
// once; anything else is the request's own failure.
TEST_F(HttpClientTest, RetriesOnlyAStaleKeptAliveConnection) {
  struct Case {
    const char* name;
    bool warm_up;  // leaves one kept-alive connection in the pool
    SinkReply first, later;
    bool ok;
    std::size_t requests;  // as the sink counted them, warm-up included
    int connections;
  };
  // `first` is the reply to the first request on a connection, `later` the reply to those after
  // it. In the first row the warm-up is request 1 on connection 1; the post reuses that
  // connection, goes unanswered as request 2, and is repeated as request 3 on connection 2, where
  // `first` applies and answers it. In the second row the repeat fails too and ends the post, so
  // the counts are again 3 and 2.
  const Case cases[] = {
      {"stale, retry answered", true, SinkReply::Collector, SinkReply::CloseUnanswered, true, 3, 2},
      {"stale, retry also unanswered", true, SinkReply::CloseUnanswered, SinkReply::CloseUnanswered,
       false, 3, 2},
      {"fresh, unanswered", false, SinkReply::CloseUnanswered, SinkReply::Collector, false, 1, 1},
      {"reused, closed mid-answer", true, SinkReply::Collector, SinkReply::CloseMidAnswer, false, 2,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sink and client for each row, so that its counts start at zero and the pool holds nothing
    // from the row before.
    HttpSink sink;
    auto client = Client::Create(io_.get_executor());
    const auto post = [&] {
      return test_support::RunAsync(io_,
                                    client->Post(sink.address(), "/t", "application/json", "{}"));
    };
    if (c.warm_up) {
      ASSERT_TRUE(post().second.ok());
    }
    // Set only after the warm-up, which has to succeed to leave a connection behind even in a row
    // whose `first` is CloseUnanswered.
    sink.SetReply(c.first, c.later);
    auto [res, err] = post();
    EXPECT_EQ(err.ok(), c.ok) << err.message();
    EXPECT_EQ(sink.Requests().size(), c.requests);
    EXPECT_EQ(sink.Connections(), c.connections);
  }
}

TEST_F(HttpClientTest, RefusedConnectionIsADialError) {
  // Nothing listens on this port, so the connection is refused at once instead of running into a
  // time limit.
  const int port = test_support::FreePort();
  auto [res, err] = test_support::RunAsync(
      io_, client_->Post("127.0.0.1:" + std::to_string(port), "/t", "application/json", "{}"));
  ASSERT_FALSE(err.ok());
  const std::string dial = "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused";
  EXPECT_NE(err.message().find(dial), std::string::npos) << err.message();
}

// Every call is observed, answered or not.
TEST_F(HttpClientTest, ObservesTheDurationOfEveryPost) {
  metrics::Histogram durations({10});
  client_ = Client::Create(io_.get_executor(), {.request_durations = &durations});
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(Post("/t", "{}").second.ok());
  const std::string refused = "127.0.0.1:" + std::to_string(test_support::FreePort());
  EXPECT_FALSE(test_support::RunAsync(io_, client_->Post(refused, "/t", "application/json", "{}"))
                   .second.ok());
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const metrics::Histogram::Totals totals = durations.Read();
  // The last cumulative count covers all observations, whichever side of the single bound 10 they
  // fell on.
  EXPECT_EQ(totals.cumulative.back(), 2u);
  EXPECT_GT(totals.sum, 0);
  // The posts run one after the other, so their durations cannot add up to more than the time
  // measured around them. It also pins the unit: a sum kept in milliseconds would overshoot these
  // seconds.
  EXPECT_LE(totals.sum, elapsed);
}

TEST_F(HttpClientTest, RejectsUnsafeAddressesTargetsAndHeadersWithoutConnecting) {
  const std::string sink = sink_.address();
  struct Case {
    std::string address, target, content_type, error;
  };
  // 65536 is one past the largest TCP port, and ::1:80 lacks the brackets that set an IPv6 address
  // apart from its port. A CR LF inside a target or header value would end its line and begin
  // another header.
  const Case cases[] = {
      {"", "/t", "application/json", "invalid address: \"\": empty"},
      {"ftp://" + sink, "/t", "application/json", "invalid address: \"ftp://"},
      {"https://" + sink + "/x", "/t", "application/json", "invalid address: "},
      {sink + "/x", "/t", "application/json", "invalid address: "},
      {"user@" + sink, "/t", "application/json", "invalid address: "},
      {"127.0.0.1 :80", "/t", "application/json", "invalid address: "},
      {sink + "\r\nX-Evil: 1", "/t", "application/json", "invalid address: "},
      {"127.0.0.1:0", "/t", "application/json", "invalid address: "},
      {"127.0.0.1:65536", "/t", "application/json", "invalid address: "},
      {"127.0.0.1:", "/t", "application/json", "invalid address: "},
      {"::1:80", "/t", "application/json", "invalid address: "},
      {sink, "t", "application/json", "invalid request target"},
      {sink, "/a b", "application/json", "invalid request target"},
      {sink, "/t\r\nX-Evil: 1", "application/json", "invalid request target"},
      {sink, "/t", "application/json\r\nX-Evil: 1", "invalid Content-Type header value"},
  };
  for (const Case& c : cases) {
    auto [res, err] =
        test_support::RunAsync(io_, client_->Post(c.address, c.target, c.content_type, "{}"));
    ASSERT_FALSE(err.ok()) << c.address << " " << c.target;
    // rfind from position 0 can match only at the start, so `error` is a required prefix and the
    // rest of the message is free.
    EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << err.message();
    // Some rows carry CR LF in their input; it must not come through raw, or one error would
    // spread over several log lines.
    EXPECT_EQ(err.message().find_first_of("\r\n"), std::string::npos) << err.message();
  }
  // Several rows name the listening sink itself, so a check made only after dialling would show up
  // here as a connection.
  EXPECT_EQ(sink_.Connections(), 0);
}

TEST(HostPortTest, AcceptsNamesAddressesAndPorts) {
  struct Case {
    const char* in;
    const char* host;
    const char* text;
  };
  // `host` loses the IPv6 brackets while `text` keeps them, and `text` gains port 80 where the
  // input has none.
  const Case cases[] = {
      {"127.0.0.1:9880", "127.0.0.1", "127.0.0.1:9880"},
      {"fluent-bit.local", "fluent-bit.local", "fluent-bit.local:80"},
      {"[::1]:9880", "::1", "[::1]:9880"},
      {"[::1]", "::1", "[::1]:80"},
  };
  for (const Case& c : cases) {
    auto [hp, err] = ParseHostPort(c.in);
    ASSERT_TRUE(err.ok()) << c.in << ": " << err.message();
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.text, c.text);
  }
}

TEST(OriginTest, SchemeAndDefaultPort) {
  struct Case {
    const char* in;
    bool tls;
    const char* text;
  };
  // An input without a scheme counts as plain http. The default port follows the scheme, 80 or
  // 443, and `text` spells out both scheme and port in each row.
  const Case cases[] = {
      {"127.0.0.1:9880", false, "http://127.0.0.1:9880"},
      {"http://fluent-bit.local", false, "http://fluent-bit.local:80"},
      {"https://fluent-bit.local", true, "https://fluent-bit.local:443"},
      {"https://[::1]:9443", true, "https://[::1]:9443"},
  };
  for (const Case& c : cases) {
    auto [origin, err] = ParseOrigin(c.in);
    ASSERT_TRUE(err.ok()) << c.in << ": " << err.message();
    EXPECT_EQ(origin.tls, c.tls) << c.in;
    EXPECT_EQ(origin.text, c.text);
  }
}

TEST_F(HttpClientTest, TimeLimitEndsAnUnansweredRequest) {
  sink_.SetReply(SinkReply::Hang, SinkReply::Hang);
  const auto start = std::chrono::steady_clock::now();
  auto [res, err] = test_support::RunAsync(
      io_, client_->Post(sink_.address(), "/t", "application/json", "{}", 100ms));
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("i/o timeout"), std::string::npos) << err.message();
  // The clock was read before the post began, so a shorter time would mean that the limit struck
  // early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(sink_.Requests().size(), 1u);  // a timeout is not retried
}

// Out of descriptors, the dial says so instead of "operation canceled".
TEST_F(HttpClientTest, NoDescriptorLeftIsReportedAsSuch) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime checks an object's type through a pipe of its own,
  // which a process without descriptors cannot make: it then reports false faults.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime would lack";
#endif
  ASSERT_TRUE(Post("/t", "{}").second.ok());        // the loop holds its own descriptors by now
  auto fresh = Client::Create(io_.get_executor());  // one with no idle connection to reuse
  // Only the soft limit is lowered, because an unprivileged process could not raise a lowered hard
  // limit again. A soft limit of 256 also keeps the number of descriptors to use up small.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  // Takes the free descriptors one by one until dup returns -1 at the limit.
  for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) held.push_back(fd);
  std::pair<Response, Error> outcome;
  std::string thrown;
  // An exception must not skip the cleanup below. For the same reason the assertions, which leave
  // the test when they fail, wait until the descriptors are closed and the limit is restored.
  try {
    outcome =
        test_support::RunAsync(io_, fresh->Post(sink_.address(), "/t", "application/json", "{}"));
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(thrown, "");
  const auto& [res, err] = outcome;
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("dial tcp " + sink_.address() + ": too many open files"),
            std::string::npos)
      << err.message();
}

// A CR or LF in the reason or in a header value comes out as a four-character escape, \x0d or
// \x0a, and headers are joined with "; ".
TEST(OneLineTest, KeepsTheResponseOnOneLine) {
  Response res;
  res.status = 400;
  res.reason = "Bad\rRequest";
  res.headers = {{"Server", "x\ny"}, {"Content-Length", "3"}};
  EXPECT_EQ(OneLine(res), "400 Bad\\x0dRequest (Server: x\\x0ay; Content-Length: 3)");
}

// The rules Post reads a response by, applied to whole answers.
TEST(ParseResponseTest, InterimAnswersBodyLimitAndCutOffMessages) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // 0: an error
    const char* body;
  };
  // The body limit passed below is 16 bytes: "no payload found" is exactly 16 long and accepted,
  // the 17 digits are refused. An interim 100 is skipped in favour of the answer after it and is
  // an error when none follows. With no length given, the end of the input ends the body; with
  // one, a body that falls short is an error.
  const Case cases[] = {
      {"created", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", 201, ""},
      {"interim first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 400 Bad Request\r\nContent-Length: 16\r\n\r\n"
       "no payload found",
       400, "no payload found"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
       200, "abcd"},
      {"body until close", "HTTP/1.0 200 OK\r\n\r\nto the end", 200, "to the end"},
      {"only interim answers", "HTTP/1.1 100 Continue\r\n\r\n", 0, nullptr},
      {"cut-off body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, nullptr},
      {"cut-off header", "HTTP/1.1 200 OK\r\nContent-Le", 0, nullptr},
      {"body over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n12345678901234567", 0,
       nullptr},
      {"not HTTP", "+OK\r\n", 0, nullptr},
      {"nothing", "", 0, nullptr},
  };
  for (const Case& c : cases) {
    auto [response, err] = ParseResponse(c.bytes, 16);
    if (c.status == 0) {
      EXPECT_FALSE(err.ok()) << c.name;
      // `body` is null in the error rows and must not reach the comparison below.
      continue;
    }
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.body, c.body) << c.name;
  }
}

}  // namespace
}  // namespace platform::http
