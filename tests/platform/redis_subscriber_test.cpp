// The subscriber against a real redis-server started per test.
#include "platform/redis/subscriber.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/redis/client.h"
#include "support/redis_server.h"
#include "support/run_async.h"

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

// Publishes "0".."n-1" pipelined (queued in order on one connection), so that
// the subscriber reads many messages at once.
asio::awaitable<void> PublishBurst(std::shared_ptr<Client> publisher, std::string channel, int n,
                                   std::size_t pad = 0) {
  auto left = std::make_shared<int>(n);
  for (int i = 0; i < n; ++i) {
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

TEST_F(RedisSubscriberTest, SlowConsumerLosesNothingAndBuffersBoundedly) {
  // Small messages fill the buffer by count, large ones by bytes.
  const struct {
    int messages;
    std::size_t pad;
  } cases[] = {{300, 0}, {40, 100 * 1024}};
  for (const auto& c : cases) {
    Options options = At(server_.address());
    options.max_payload = 1 << 20;
    auto subscriber = NewSubscriber(options);
    ASSERT_TRUE(Subscribe(subscriber, "c").ok());
    RunAsync(io_, PublishBurst(publisher_, "c", c.messages, c.pad));
    RunAsync(io_, SleepFor(200ms));  // let everything reach the subscriber's socket
    if (c.pad == 0) {
      EXPECT_EQ(subscriber->buffered(), Subscriber::kBufferCapacity);
    } else {
      EXPECT_GE(subscriber->buffered_bytes(), Subscriber::kBufferBytes);
      EXPECT_LT(subscriber->buffered_bytes(), Subscriber::kBufferBytes + c.pad + 10);
    }
    RunAsync(io_, ExpectCounter(subscriber, "c", c.messages, c.pad));
    EXPECT_EQ(subscriber->subscriptions(), 1u) << "the server must not have cut us off";
    subscriber->Close();
  }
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
  // A stopped server keeps the TCP connection up: only the PING notices.
  Options options = At(server_.address());
  options.connect_timeout = 200ms;
  options.ping_interval = 100ms;
  auto subscriber = NewSubscriber(options);
  ASSERT_TRUE(Subscribe(subscriber, "c").ok());
  RunAsync(io_, SleepFor(500ms));
  EXPECT_EQ(subscriber->subscriptions(), 1u) << "answered PINGs must keep an idle connection";

  server_.Pause();
  RunAsync(io_, SleepFor(600ms));
  server_.Resume();
  RunAsync(io_, PublishUntilReceived(publisher_, subscriber, "c", "after pause"));
  EXPECT_GE(subscriber->subscriptions(), 2u);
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
