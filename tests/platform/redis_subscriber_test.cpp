// The subscriber against a real redis-server started per test.
#include "platform/redis/subscriber.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <regex>

#include "platform/redis/client.h"
#include "support/log_capture.h"
#include "support/redis_server.h"
#include "support/run_async.h"
#include "support/sync_redis.h"

namespace {

namespace asio = boost::asio;
using platform::Error;
using platform::redis::Client;
using platform::redis::Message;
using platform::redis::Options;
using platform::redis::Subscriber;
using test_support::RedisServer;
using test_support::RunAllAsync;
using test_support::RunAsync;
using test_support::SleepFor;
using test_support::SyncRedis;
using namespace std::chrono_literals;

Options At(std::string address, std::string password = "") {
  Options options;
  options.address = std::move(address);
  options.password = std::move(password);
  return options;
}

// Publishes "0".."n-1" in order, each after the previous one was accepted.
asio::awaitable<void> PublishCounter(std::shared_ptr<Client> publisher, std::string channel,
                                     int n) {
  for (int i = 0; i < n; ++i) {
    auto [reply, err] = co_await publisher->Command("PUBLISH", channel, std::to_string(i));
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(reply.integer, 1) << "one subscriber should receive message " << i;
  }
}

// Message i of a counter: "i", followed by `pad` dots.
std::string Counted(int i, std::size_t pad) { return std::to_string(i) + std::string(pad, '.'); }

asio::awaitable<void> PublishOne(std::shared_ptr<Client> publisher, std::string channel, int i,
                                 std::shared_ptr<int> left, std::size_t pad) {
  auto [reply, err] = co_await publisher->Command("PUBLISH", channel, Counted(i, pad));
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(reply.integer, 1) << "one subscriber should receive message " << i;
  --*left;
}

// Publishes "first".."first+n-1" pipelined (queued in order on one
// connection), so that the subscriber reads many messages at once.
asio::awaitable<void> PublishBurst(std::shared_ptr<Client> publisher, std::string channel, int n,
                                   std::size_t pad = 0, int first = 0) {
  auto left = std::make_shared<int>(n);
  for (int i = first; i < first + n; ++i) {
    asio::co_spawn(co_await asio::this_coro::executor, PublishOne(publisher, channel, i, left, pad),
                   asio::detached);
  }
  while (*left > 0) co_await SleepFor(1ms);
}

// Takes n messages and checks they are "0".."n-1" on `channel`.
asio::awaitable<void> ExpectCounter(std::shared_ptr<Subscriber> subscriber, std::string channel,
                                    int n, std::size_t pad = 0) {
  for (int i = 0; i < n; ++i) {
    auto message = co_await subscriber->Next();
    if (!message) {
      ADD_FAILURE() << "stream ended at " << i;
      co_return;
    }
    EXPECT_EQ(message->channel, channel);
    if (message->payload != Counted(i, pad)) {
      ADD_FAILURE() << "message " << i << " arrived as " << message->payload.substr(0, 20);
      co_return;
    }
  }
}

// Runs `io` until `probe` holds or `timeout` passes.
template <typename Probe>
bool EventuallyOn(asio::io_context& io, Probe probe, std::chrono::milliseconds timeout = 20s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!probe()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    RunAsync(io, SleepFor(20ms));
  }
  return true;
}

// Publishes `payload` every 50 ms until the subscriber hands it over.
asio::awaitable<void> PublishUntilReceived(std::shared_ptr<Client> publisher,
                                           std::shared_ptr<Subscriber> subscriber,
                                           std::string channel, std::string payload) {
  auto received = std::make_shared<bool>(false);
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](std::shared_ptr<Subscriber> s, std::string payload,
         std::shared_ptr<bool> received) -> asio::awaitable<void> {
        while (auto message = co_await s->Next()) {
          if (message->payload == payload) break;
        }
        *received = true;
      }(subscriber, payload, received),
      asio::detached);
  while (!*received) {
    co_await publisher->Command("PUBLISH", channel, payload);
    co_await SleepFor(50ms);
  }
}

class RedisSubscriberTest : public ::testing::Test {
 protected:
  std::shared_ptr<Subscriber> NewSubscriber(Options options = {}) {
    if (options.address.empty()) options.address = server_.address();
    return Subscriber::Create(io_.get_executor(), std::move(options));
  }
  Error Subscribe(std::shared_ptr<Subscriber> subscriber, std::string channel) {
    return RunAsync(io_, subscriber->Subscribe(std::move(channel)));
  }

  asio::io_context io_;
  RedisServer server_;
  std::shared_ptr<Client> publisher_ = Client::Create(io_.get_executor(), At(server_.address()));
};

TEST_F(RedisSubscriberTest, DeliversEveryMessageInOrder) {
  auto subscriber = NewSubscriber();
  ASSERT_TRUE(Subscribe(subscriber, "candles|publish").ok());
  RunAllAsync(io_, ExpectCounter(subscriber, "candles|publish", 500),
              PublishBurst(publisher_, "candles|publish", 500));
}

TEST_F(RedisSubscriberTest, FullBacklogDropsWhatArrivesAndTheServerNeverCutsUsOff) {
  // A server that drops a subscriber holding 4 MB: a reader that stopped at a
  // full backlog would pass that long before the 32 MB published here.
  SyncRedis(server_.address())
      .Command({"CONFIG", "SET", "client-output-buffer-limit", "pubsub 4mb 2mb 60"});
  constexpr int kMessages = 16000;
  constexpr std::size_t kPad = 2000;
  // What the first n messages hold.
  const auto held = [&](std::size_t n) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
      Message message;
      message.channel = "c";
      message.payload = Counted(static_cast<int>(i), kPad);
      bytes += Subscriber::HeldBytes(message);
    }
    return bytes;
  };
  // Full by count, or by bytes (the message that reaches the bound is kept).
  const struct {
    std::size_t messages;
    std::size_t bytes;
    std::size_t kept;
  } cases[] = {{100, 64 << 20, 100}, {100000, held(49) + 1, 50}};
  for (const auto& c : cases) {
    Options options = At(server_.address());
    options.backlog_messages = c.messages;
    options.backlog_bytes = c.bytes;
    auto subscriber = NewSubscriber(options);
    ASSERT_TRUE(Subscribe(subscriber, "c").ok());
    // In bursts of 1 MB, each once the previous one was read: the server's
    // buffer for us then stays far below its limit however the threads are
    // scheduled, while a reader that stopped would never read a burst.
    constexpr int kBurst = 500;
    const auto read = [&] { return subscriber->dropped() + subscriber->buffered(); };
    for (int first = 0; first < kMessages; first += kBurst) {
      RunAsync(io_, PublishBurst(publisher_, "c", kBurst, kPad, first));
      ASSERT_TRUE(EventuallyOn(io_, [&] { return read() == std::uint64_t(first + kBurst); }))
          << read() << " of " << first + kBurst << " read";
    }
    EXPECT_EQ(subscriber->dropped(), kMessages - c.kept);
    EXPECT_EQ(subscriber->buffered(), c.kept);
    EXPECT_EQ(subscriber->buffered_bytes(), held(c.kept));
    // The oldest are kept, in order; once there is room, messages come again.
    RunAsync(io_, ExpectCounter(subscriber, "c", static_cast<int>(c.kept), kPad));
    RunAllAsync(io_, ExpectCounter(subscriber, "c", 3), PublishCounter(publisher_, "c", 3));
    EXPECT_EQ(subscriber->subscriptions(), 1u) << "the server must not have cut us off";
    EXPECT_EQ(subscriber->dropped(), kMessages - c.kept);
    subscriber->Close();
  }
}

// The counts of the log's drop lines: "{n} messages dropped in the last" and
// "closed: {n} messages dropped since".
std::uint64_t DropsLogged(const std::string& log) {
  static const std::regex kCount(
      R"(: (\d+) messages dropped (in the last|since the last summary))");
  std::uint64_t sum = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kCount); it != std::sregex_iterator();
       ++it) {
    sum += std::stoull((*it)[1]);
  }
  return sum;
}

TEST_F(RedisSubscriberTest, DropsAreSummedUpPerIntervalAndAtClose) {
  test_support::LogCapture log;
  Options options = At(server_.address());
  options.backlog_messages = 10;
  options.drop_report_interval = 300ms;
  auto subscriber = NewSubscriber(options);
  ASSERT_TRUE(Subscribe(subscriber, "c").ok());
  const std::string start =
      "subscription c backlog full at 10 messages or 67108864 bytes: messages are dropped until "
      "it has room";

  RunAsync(io_, PublishBurst(publisher_, "c", 30));
  ASSERT_TRUE(EventuallyOn(io_, [&] { return subscriber->dropped() == 20; }));
  // An interval without drops ends the summaries; nothing was taken meanwhile.
  ASSERT_TRUE(EventuallyOn(io_, [&] {
    return log.Count("subscription c backlog: no message dropped in the last 300 ms, 20 in all") ==
           1;
  })) << log.Text();
  EXPECT_EQ(log.Count(start), 1);
  EXPECT_NE(log.Text().find("subscription c backlog full at 10 messages or 67108864 bytes: 20 "
                            "messages dropped in the last 300 ms, 20 in all"),
            std::string::npos)
      << log.Text();

  // Drops start again; the close sums up those not yet summed up and the
  // unread backlog.
  RunAsync(io_, PublishBurst(publisher_, "c", 5));
  ASSERT_TRUE(EventuallyOn(io_, [&] { return subscriber->dropped() == 25; }));
  subscriber->Close();
  EXPECT_EQ(subscriber->dropped(), 35u);
  const std::string text = log.Text();
  EXPECT_EQ(log.Count(start), 2);
  EXPECT_EQ(log.Count(" of them unread in the backlog; 35 in all"), 1) << text;
  EXPECT_EQ(DropsLogged(text), 35u) << text;
}

TEST_F(RedisSubscriberTest, FirstSubscribeReportsItsError) {
  const int closed_port = test_support::FreePort();
  auto refused = NewSubscriber(At("127.0.0.1:" + std::to_string(closed_port)));
  EXPECT_EQ(Subscribe(refused, "c").message(),
            "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connection refused");

  test_support::RedisServerOptions with_password;
  with_password.password = "pw";
  RedisServer guarded(with_password);
  auto wrong = NewSubscriber(At(guarded.address(), "nope"));
  EXPECT_EQ(Subscribe(wrong, "c").message(),
            "WRONGPASS invalid username-password pair or user is disabled.");
  auto unauthenticated = NewSubscriber(At(guarded.address()));
  EXPECT_EQ(Subscribe(unauthenticated, "c").message().rfind("NOAUTH", 0), 0u);
  Options right_options = At(guarded.address(), "pw");
  right_options.database = 3;
  auto right = NewSubscriber(right_options);
  EXPECT_TRUE(Subscribe(right, "c").ok());
}

TEST_F(RedisSubscriberTest, SubscribesAgainAfterTheServerRestarts) {
  auto subscriber = NewSubscriber();
  ASSERT_TRUE(Subscribe(subscriber, "c").ok());
  RunAllAsync(io_, ExpectCounter(subscriber, "c", 3), PublishCounter(publisher_, "c", 3));

  server_.Restart();
  RunAsync(io_, PublishUntilReceived(publisher_, subscriber, "c", "after restart"));
  EXPECT_EQ(subscriber->subscriptions(), 2u);
}

TEST_F(RedisSubscriberTest, UnansweredPingDropsASilentConnection) {
  // A stopped server keeps the TCP connection up: only the PING notices, a
  // full backlog or not.
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full backlog" : "empty backlog");
    Options options = At(server_.address());
    options.connect_timeout = 200ms;
    options.ping_interval = 100ms;
    options.backlog_messages = 5;
    auto subscriber = NewSubscriber(options);
    ASSERT_TRUE(Subscribe(subscriber, "c").ok());
    if (full) {
      RunAsync(io_, PublishBurst(publisher_, "c", 20));
      ASSERT_TRUE(EventuallyOn(io_, [&] { return subscriber->dropped() == 15; }));
    }
    RunAsync(io_, SleepFor(500ms));
    EXPECT_EQ(subscriber->subscriptions(), 1u) << "answered PINGs must keep an idle connection";

    server_.Pause();
    RunAsync(io_, SleepFor(600ms));
    server_.Resume();
    RunAsync(io_, PublishUntilReceived(publisher_, subscriber, "c", "after pause"));
    EXPECT_GE(subscriber->subscriptions(), 2u);
    subscriber->Close();
  }
}

TEST_F(RedisSubscriberTest, CloseEndsAWaitingNext) {
  auto subscriber = NewSubscriber();
  ASSERT_TRUE(Subscribe(subscriber, "c").ok());
  auto wait_then_close = [](std::shared_ptr<Subscriber> s) -> asio::awaitable<bool> {
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<Subscriber> s) -> asio::awaitable<void> {
          co_await SleepFor(50ms);
          s->Close();
        }(s),
        asio::detached);
    co_return (co_await s->Next()).has_value();
  };
  EXPECT_FALSE(RunAsync(io_, wait_then_close(subscriber)));
}

}  // namespace
