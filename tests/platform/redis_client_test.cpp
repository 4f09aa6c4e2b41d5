// The client against a real redis-server started per test.
#include "platform/redis/client.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/redis_server.h"
#include "support/run_async.h"

namespace {

namespace asio = boost::asio;
using platform::Error;
using platform::redis::Client;
using platform::redis::Options;
using platform::redis::Reply;
using platform::redis::ServerVersion;
using platform::redis::VersionOfHello;
using test_support::RedisServer;
using test_support::RunAllAsync;
using test_support::RunAsync;
using test_support::SleepFor;
using namespace std::chrono_literals;
using namespace std::string_literals;

using Result = std::pair<Reply, Error>;

// Builds an argument list outside the braces GCC 12 mishandles inside co_await.
template <typename... T>
std::vector<std::string> Args(T&&... args) {
  return {std::string(std::forward<T>(args))...};
}

Options At(std::string address) {
  Options options;
  options.address = std::move(address);
  return options;
}

asio::awaitable<Result> Cmd(std::shared_ptr<Client> client, std::vector<std::string> args) {
  co_return co_await client->Command(std::move(args));
}

std::int64_t InfoField(const std::string& info, const std::string& name) {
  const auto at = info.find("\r\n" + name + ":");
  if (at == std::string::npos) return -1;
  return std::stoll(info.substr(at + name.size() + 3));
}

class RedisClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> NewClient(Options options = {}) {
    if (options.address.empty()) options.address = server_.address();
    return Client::Create(io_.get_executor(), std::move(options));
  }
  Result Run(std::shared_ptr<Client> client, std::vector<std::string> args) {
    return RunAsync(io_, Cmd(std::move(client), std::move(args)));
  }
  std::string ServerStats(std::shared_ptr<Client> client) {
    auto [reply, err] = Run(std::move(client), {"INFO", "stats"});
    EXPECT_TRUE(err.ok()) << err.message();
    return reply.str;
  }

  asio::io_context io_;
  RedisServer server_;
};

// Sets and reads back its own keys; any mismatch is recorded.
asio::awaitable<void> SetGetWorker(std::shared_ptr<Client> client, int task, int rounds,
                                   std::shared_ptr<std::vector<std::string>> failures) {
  for (int round = 0; round < rounds; ++round) {
    const std::string key = "k:" + std::to_string(task) + ":" + std::to_string(round);
    const std::string value = "v\r\n" + std::to_string(task * 1000 + round);
    if (Error err = co_await client->Set(key, value, 0s); !err.ok()) {
      failures->push_back(key + " SET: " + err.message());
    }
    auto [got, err] = co_await client->Get(key);
    if (!err.ok() || got != value) failures->push_back(key + " GET: " + got + err.message());
  }
}

TEST_F(RedisClientTest, ConcurrentCommandsArePipelinedOnOneConnection) {
  auto inspector = NewClient();
  const std::string before = ServerStats(inspector);

  Options quiet = At(server_.address());
  quiet.ping_interval = std::chrono::hours(1);  // no health check among the counted commands
  auto client = NewClient(quiet);
  constexpr int kTasks = 200;
  constexpr int kRounds = 5;
  auto failures = std::make_shared<std::vector<std::string>>();
  std::vector<asio::awaitable<void>> tasks;
  for (int t = 0; t < kTasks; ++t) tasks.push_back(SetGetWorker(client, t, kRounds, failures));
  RunAllAsync(io_, std::move(tasks));
  ASSERT_TRUE(failures->empty()) << failures->size() << " failures, first: " << failures->front();

  const std::string after = ServerStats(inspector);
  constexpr std::int64_t kCommands = 2 * kTasks * kRounds;
  EXPECT_EQ(InfoField(after, "total_connections_received") -
                InfoField(before, "total_connections_received"),
            1);
  // Every command reached the server exactly once (+3: the first INFO itself
  // and the HELLO each of the two connections asks).
  EXPECT_EQ(
      InfoField(after, "total_commands_processed") - InfoField(before, "total_commands_processed"),
      kCommands + 3);
  const auto stats = client->stats();
  EXPECT_EQ(stats.commands, static_cast<std::uint64_t>(kCommands));
  EXPECT_EQ(stats.connections, 1u);
  EXPECT_LT(stats.writes, stats.commands / 4) << "commands were not batched into shared writes";
}

asio::awaitable<void> KeyValueScenario(std::shared_ptr<Client> c) {
  auto [missing, missing_err] = co_await c->Get("nope");
  EXPECT_TRUE(missing_err.ok()) << missing_err.message();
  EXPECT_EQ(missing, "");

  const std::string binary = "a\0b\r\nc"s;
  const Error set_err = co_await c->Set("bin", binary, 0s);
  EXPECT_TRUE(set_err.ok()) << set_err.message();
  const auto bin = co_await c->Get("bin");
  EXPECT_EQ(bin.first, binary);
  const auto no_ttl = co_await c->Command("TTL", "bin");
  EXPECT_EQ(no_ttl.first.integer, -1) << "expiry 0 means none";

  co_await c->Set("temp", "1", 100s);
  const auto ttl = co_await c->Command("TTL", "temp");
  EXPECT_TRUE(ttl.first.integer > 0 && ttl.first.integer <= 100) << ttl.first.integer;

  auto [first, first_err] = co_await c->GetSet("gs", "1");
  EXPECT_TRUE(first_err.ok()) << first_err.message();
  EXPECT_EQ(first, "") << "new key";
  const auto previous = co_await c->GetSet("gs", "2");
  EXPECT_EQ(previous.first, "1");

  const auto exists = co_await c->Exists("gs");
  const auto absent = co_await c->Exists("nope");
  EXPECT_EQ(exists.first, 1);
  EXPECT_EQ(absent.first, 0);
  const auto expired = co_await c->Expire("gs", 50s);
  const auto not_expired = co_await c->Expire("nope", 50s);
  EXPECT_TRUE(expired.first);
  EXPECT_FALSE(not_expired.first);

  auto [values, mget_err] = co_await c->MGet(Args("gs", "nope", "bin"));
  EXPECT_TRUE(mget_err.ok()) << mget_err.message();
  const std::vector<std::optional<std::string>> want = {"2", std::nullopt, binary};
  EXPECT_EQ(values, want);

  auto [pong, ping_err] = co_await c->Ping();
  EXPECT_EQ(pong, "PONG") << ping_err.message();
}

TEST_F(RedisClientTest, KeyValueCommands) { RunAsync(io_, KeyValueScenario(NewClient())); }

asio::awaitable<void> SortedSetScenario(std::shared_ptr<Client> c) {
  std::vector<std::int64_t> added;
  added.push_back((co_await c->ZAdd("z", 1.5, "a")).first);
  added.push_back((co_await c->ZAdd("z", 3, "c")).first);
  added.push_back((co_await c->ZAdd("z", 2, "b")).first);
  added.push_back((co_await c->ZAdd("z", 1700000000123, "a")).first);  // only the score changes
  const auto big = co_await c->Command("ZSCORE", "z", "a");
  added.push_back((co_await c->ZAdd("z", 0.1, "a")).first);
  const auto fraction = co_await c->Command("ZSCORE", "z", "a");
  EXPECT_EQ(added, (std::vector<std::int64_t>{1, 1, 1, 0, 0}));
  EXPECT_EQ(big.first.str, "1700000000123");
  EXPECT_EQ(std::stod(fraction.first.str), 0.1) << "the score text must read back exactly";

  using Members = std::vector<std::string>;
  auto [all, all_err] = co_await c->ZRevRangeByScore("z", "+inf", "-inf", 0, 0);
  EXPECT_TRUE(all_err.ok()) << all_err.message();
  const auto second = co_await c->ZRevRangeByScore("z", "3", "0", 1, 1);
  const auto below_3 = co_await c->ZRevRangeByScore("z", "(3", "-inf", 0, 5);
  EXPECT_EQ(all, (Members{"c", "b", "a"}));
  EXPECT_EQ(second.first, Members{"b"});
  EXPECT_EQ(below_3.first, (Members{"b", "a"}));

  const auto removed = co_await c->ZRemRangeByScore("z", "-inf", "2");
  const auto rest = co_await c->ZRevRangeByScore("z", "+inf", "-inf", 0, 0);
  EXPECT_EQ(removed.first, 2);
  EXPECT_EQ(rest.first, Members{"c"});
}

TEST_F(RedisClientTest, SortedSetCommands) { RunAsync(io_, SortedSetScenario(NewClient())); }

asio::awaitable<void> ErrorScenario(std::shared_ptr<Client> c) {
  co_await c->ZAdd("zset", 1, "m");
  auto [value, wrongtype] = co_await c->Get("zset");
  EXPECT_EQ(wrongtype.message(),
            "WRONGTYPE Operation against a key holding the wrong kind of value");
  auto [values, no_keys] = co_await c->MGet(std::vector<std::string>());
  EXPECT_EQ(no_keys.message(), "ERR wrong number of arguments for 'mget' command");
  EXPECT_TRUE(values.empty());
  auto [reply, bad_score] = co_await c->ZRevRangeByScore("zset", "high", "low", 0, 0);
  EXPECT_EQ(bad_score.message(), "ERR min or max is not a float");
  // Errors do not upset the matching of later replies.
  co_await c->Set("after", "fine", 0s);
  EXPECT_EQ((co_await c->Get("after")).first, "fine");
}

TEST_F(RedisClientTest, ServerErrorRepliesAreErrors) { RunAsync(io_, ErrorScenario(NewClient())); }

// Submitted commands leave in call order in one write; a reply may be read
// after later ones, or never, without upsetting the matching.
asio::awaitable<void> SubmitScenario(std::shared_ptr<Client> c) {
  co_await c->Ping();  // connected, so the batch below is one write
  const auto writes = c->stats().writes;
  c->Submit({"SET", "k", "a"});  // reply dropped unread
  auto append = c->Submit({"APPEND", "k", "b"});
  auto get = c->Submit({"GET", "k"});
  auto incr = c->Submit({"INCR", "k"});
  auto [get_reply, get_err] = co_await get.Wait();
  EXPECT_EQ(c->stats().writes, writes + 1);
  EXPECT_EQ(get_reply.str, "ab") << get_err.message();
  const auto appended = co_await append.Wait();  // arrived before the GET's reply
  EXPECT_EQ(appended.first.integer, 2);
  const auto incremented = co_await incr.Wait();
  EXPECT_EQ(incremented.second.message(), "ERR value is not an integer or out of range");
}

TEST_F(RedisClientTest, SubmittedCommandsGoOutInOrderAndReplyWhenAsked) {
  RunAsync(io_, SubmitScenario(NewClient()));
}

TEST(RedisClientAuthTest, AuthAndSelectOnEveryConnection) {
  asio::io_context io;
  test_support::RedisServerOptions guarded;
  guarded.password = "s3cret";
  RedisServer server(guarded);
  auto make = [&](std::string password, std::int64_t database) {
    Options options = At(server.address());
    options.password = std::move(password);
    options.database = database;
    options.command_timeout = 1s;  // a refused handshake is dialled again until then
    return Client::Create(io.get_executor(), std::move(options));
  };
  auto db2 = make("s3cret", 2);
  auto db0 = make("s3cret", 0);
  EXPECT_TRUE(RunAsync(io, Cmd(db2, {"SET", "where", "db2"})).second.ok());
  EXPECT_EQ(RunAsync(io, Cmd(db2, {"GET", "where"})).first.str, "db2");
  EXPECT_EQ(RunAsync(io, Cmd(db0, {"GET", "where"})).first.type, Reply::Type::Nil)
      << "a value written via db 2 must not show in db 0";

  auto wrong = RunAsync(io, Cmd(make("guess", 2), {"GET", "where"}));
  EXPECT_EQ(wrong.second.message(),
            "WRONGPASS invalid username-password pair or user is disabled.");
  auto none = RunAsync(io, Cmd(make("", 0), {"GET", "where"}));
  EXPECT_EQ(none.second.message().rfind("NOAUTH", 0), 0u) << none.second.message();
}

// With a user name the handshake is AUTH user password; without, the password
// alone is the default user's.
TEST(RedisClientAuthTest, AclUserByNameAndPassword) {
  asio::io_context io;
  RedisServer server;
  auto make = [&](std::string username, std::string password) {
    Options options = At(server.address());
    options.username = std::move(username);
    options.password = std::move(password);
    options.command_timeout = 1s;
    return Client::Create(io.get_executor(), std::move(options));
  };
  auto admin = make("", "");
  ASSERT_TRUE(RunAsync(io, Cmd(admin, {"ACL", "SETUSER", "reader", "on", ">rpw", "~*", "+get"}))
                  .second.ok());
  auto reader = make("reader", "rpw");
  EXPECT_EQ(RunAsync(io, Cmd(reader, {"GET", "k"})).first.type, Reply::Type::Nil);
  EXPECT_EQ(RunAsync(io, Cmd(reader, {"SET", "k", "v"})).second.message().rfind("NOPERM", 0), 0u);
  EXPECT_EQ(RunAsync(io, Cmd(make("reader", "guess"), {"GET", "k"})).second.message(),
            "WRONGPASS invalid username-password pair or user is disabled.");
  // The same password alone authenticates as the default user, which has none.
  EXPECT_EQ(RunAsync(io, Cmd(make("", "rpw"), {"GET", "k"})).second.message().rfind("ERR AUTH", 0),
            0u);
}

TEST(RedisClientDialTest, RefusedThenServedOnTheSamePort) {
  asio::io_context io;
  const int port = test_support::FreePort();
  // Bound and not listening, the port refuses connections, and no test running
  // beside this one can take it before the server below does.
  asio::ip::tcp::socket holder(io);
  holder.open(asio::ip::tcp::v4());
  holder.set_option(asio::socket_base::reuse_address(true));
  holder.bind({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  Options options = At("127.0.0.1:" + std::to_string(port));
  options.command_timeout = 1500ms;
  auto client = Client::Create(io.get_executor(), options);
  // Commands queued together while the dials fail wait for a later one and,
  // at their deadline, all get the dial's error; the dials back off meanwhile.
  std::vector<Result> results(3);
  auto collect = [](std::shared_ptr<Client> c, Result* out) -> asio::awaitable<void> {
    *out = co_await c->Command("PING");
  };
  RunAllAsync(io, collect(client, &results[0]), collect(client, &results[1]),
              collect(client, &results[2]));
  for (const auto& [reply, err] : results) {
    EXPECT_EQ(err.message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");
  }
  // 4 ms doubling (each drawn from its upper half): 1.5 s hold at most 12 dials.
  EXPECT_GE(client->stats().dials, 3u);
  EXPECT_LE(client->stats().dials, 12u);
  test_support::RedisServerOptions same_port;
  same_port.port = port;
  holder.close();
  RedisServer server(same_port);
  auto [reply, err] = RunAsync(io, Cmd(client, {"PING"}));
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(reply.str, "PONG");
}

// Issues a command in the background; `out` is filled when it completes.
asio::awaitable<void> Background(std::shared_ptr<Client> client, std::vector<std::string> args,
                                 std::shared_ptr<std::optional<Result>> out) {
  *out = co_await client->Command(std::move(args));
}

asio::awaitable<Result> Await(std::shared_ptr<std::optional<Result>> out) {
  while (!out->has_value()) co_await SleepFor(5ms);
  co_return std::move(**out);
}

// Stops the server while a blocking command is in flight.
asio::awaitable<Result> KillDuringCommand(std::shared_ptr<Client> c, RedisServer* server) {
  auto blocked = std::make_shared<std::optional<Result>>();
  asio::co_spawn(co_await asio::this_coro::executor,
                 Background(c, Args("BLPOP", "never", "0"), blocked), asio::detached);
  co_await SleepFor(100ms);
  EXPECT_FALSE(blocked->has_value());
  server->Stop();
  co_return co_await Await(blocked);
}

// GET goes out right after a timed-out BLPOP, then the BLPOP is served. On the
// old connection the server would answer the BLPOP first, then the GET.
asio::awaitable<Result> GetBehindLateReply(std::shared_ptr<Client> c,
                                           std::shared_ptr<Client> helper) {
  auto get = std::make_shared<std::optional<Result>>();
  asio::co_spawn(co_await asio::this_coro::executor, Background(c, Args("GET", "x"), get),
                 asio::detached);
  co_await SleepFor(50ms);
  co_await helper->Command("RPUSH", "q", "late");
  co_return co_await Await(get);
}

// The version comes from the HELLO behind the first commands of a connection
// and is forgotten with the connection.
TEST_F(RedisClientTest, LearnsTheServerVersionAtEachConnection) {
  Options options = At(server_.address());
  options.command_timeout = 300ms;  // the last PING waits no longer for a dial
  auto client = NewClient(options);
  EXPECT_EQ(client->server_version(), ServerVersion{});
  auto [info, err] = Run(client, {"INFO", "server"});
  ASSERT_TRUE(err.ok()) << err.message();
  const auto at = info.str.find("redis_version:");
  ASSERT_NE(at, std::string::npos);
  const std::string expected = info.str.substr(at + 14, info.str.find('\r', at) - at - 14);
  ASSERT_TRUE(Run(client, {"PING"}).second.ok());  // behind the HELLO
  const ServerVersion v = client->server_version();
  EXPECT_TRUE(expected.starts_with(std::to_string(v.major) + "." + std::to_string(v.minor) + "."))
      << expected;

  server_.Stop();
  EXPECT_FALSE(Run(client, {"PING"}).second.ok());  // finds the connection gone
  EXPECT_EQ(client->server_version(), ServerVersion{});
}

TEST(RedisHelloTest, VersionOfAnythingButAHelloIsUnknown) {
  const auto text = [](std::string s) { return Reply{Reply::Type::String, std::move(s), 0, {}}; };
  Reply hello{Reply::Type::Array, "", 0, {}};
  hello.elements = {text("server"), text("redis"), text("version"), text("6.2.14")};
  EXPECT_EQ(VersionOfHello(hello), (ServerVersion{6, 2}));
  Reply no_version{Reply::Type::Array, "", 0, {}};
  no_version.elements = {text("server"), text("redis")};
  Reply bad{Reply::Type::Array, "", 0, {}};
  bad.elements = {text("version"), text("seven")};
  for (const Reply& r :
       {Reply{Reply::Type::Error, "ERR unknown command 'HELLO'", 0, {}}, no_version, bad}) {
    EXPECT_EQ(VersionOfHello(r), ServerVersion{});
  }
}

TEST_F(RedisClientTest, ReconnectsAfterTheServerRestarts) {
  Options options = At(server_.address());
  options.command_timeout = 2s;
  auto client = NewClient(options);
  ASSERT_TRUE(Run(client, {"SET", "a", "1"}).second.ok());

  // A command in flight when the connection breaks fails; it is not retried.
  auto [blocked_reply, blocked_err] = RunAsync(io_, KillDuringCommand(client, &server_));
  EXPECT_EQ(blocked_err.message(), "redis: connection lost");
  EXPECT_EQ(Run(client, {"PING"}).second.message(),
            "dial tcp " + server_.address() + ": connection refused");

  server_.Restart();
  auto [pong, err] = Run(client, {"PING"});
  EXPECT_TRUE(err.ok()) << err.message();

  // Killed and restarted while the loop is not running: the first command may
  // go out on the dead connection and fail, the next one must succeed.
  server_.Restart();
  auto first = Run(client, {"SET", "b", "2"});
  if (!first.second.ok()) {
    EXPECT_EQ(first.second.message(), "redis: connection lost");
  }
  auto [get, get_err] = Run(client, {"SET", "b", "3"});
  EXPECT_TRUE(get_err.ok()) << get_err.message();
  EXPECT_GE(client->stats().connections, 3u);
}

TEST_F(RedisClientTest, CommandTimeoutDropsTheConnection) {
  Options options = At(server_.address());
  options.command_timeout = 300ms;
  auto client = NewClient(options);
  auto helper = NewClient();
  ASSERT_TRUE(Run(client, {"SET", "x", "vx"}).second.ok());

  auto [reply, err] = Run(client, {"BLPOP", "q", "0"});
  EXPECT_EQ(err.message(), "redis: command timeout");
  auto [got, got_err] = RunAsync(io_, GetBehindLateReply(client, helper));
  EXPECT_TRUE(got_err.ok()) << got_err.message();
  EXPECT_EQ(got.str, "vx");
  EXPECT_EQ(client->stats().connections, 2u);
}

// A write waits for the replies of the one before it: what is queued
// meanwhile, over however many turns of the loop, goes out in one write once
// they are in, and every command gets its own reply.
TEST_F(RedisClientTest, CommandsQueuedWhileAWriteIsUnansweredGoOutTogether) {
  auto client = NewClient();
  ASSERT_TRUE(Run(client, {"PING"}).second.ok());  // connected, its HELLO answered
  const std::uint64_t writes = client->stats().writes;
  server_.Pause();
  std::vector<platform::redis::PendingReply> replies;
  replies.push_back(client->Submit({"SET", "n", "10"}));
  for (int i = 0; i < 5; ++i) {
    RunAsync(io_, SleepFor(10ms));  // time to write anything the client would
    replies.push_back(client->Submit({"INCR", "n"}));
  }
  server_.Resume();
  EXPECT_EQ(RunAsync(io_, replies[0].Wait()).first.str, "OK");
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(RunAsync(io_, replies[i].Wait()).first.integer, 10 + i);
  }
  EXPECT_EQ(client->stats().writes - writes, 2u);
}

// ...up to a bound: once the commands held back pass it, they go out while
// the last write is still unanswered, so a stalled server never makes the
// client hold more than that in one batch.
TEST_F(RedisClientTest, CommandsHeldBackPastTheGatheringBoundGoOutAtOnce) {
  auto client = NewClient();
  ASSERT_TRUE(Run(client, {"PING"}).second.ok());
  const std::uint64_t writes = client->stats().writes;
  server_.Pause();
  std::vector<platform::redis::PendingReply> replies;
  replies.push_back(client->Submit({"SET", "small", "1"}));
  RunAsync(io_, SleepFor(10ms));            // written; its reply cannot come
  const std::string value(64 * 1024, 'x');  // five of them pass the 256 KiB bound
  for (int i = 0; i < 5; ++i) {
    replies.push_back(client->Submit({"SET", "big" + std::to_string(i), value}));
  }
  for (int i = 0; i < 200 && client->stats().writes - writes < 2; ++i) {
    RunAsync(io_, SleepFor(10ms));
  }
  EXPECT_GE(client->stats().writes - writes, 2u) << "held back past the bound";
  server_.Resume();
  for (auto& reply : replies) EXPECT_EQ(RunAsync(io_, reply.Wait()).first.str, "OK");
}

TEST_F(RedisClientTest, HandshakeIsBoundedByTheConnectTimeout) {
  server_.Pause();  // accepts connections, answers nothing
  Options options = At(server_.address());
  options.database = 1;  // a handshake to wait for
  options.connect_timeout = 200ms;
  options.command_timeout = 600ms;  // dials are tried again until then
  auto client = NewClient(options);
  auto [reply, err] = Run(client, {"PING"});
  server_.Resume();
  EXPECT_EQ(err.message(), "redis: handshake with " + server_.address() + " timed out");
}

// Takes every free descriptor under a low limit; gives them back on destruction.
struct DescriptorsExhausted {
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
  }
  ~DescriptorsExhausted() {
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  rlimit saved{};
  std::vector<int> held;
};

TEST_F(RedisClientTest, OutOfDescriptorsIsReportedAsSuch) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime checks an object's type through a pipe of its own,
  // which a process without descriptors cannot make: it then reports false faults.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime would lack";
#endif
  // The event loop's own descriptors are made first.
  ASSERT_TRUE(Run(NewClient(), {"PING"}).second.ok());
  Options options = At(server_.address());
  options.command_timeout = 300ms;  // dials are tried again until then
  auto client = NewClient(options);
  Result result;
  {
    DescriptorsExhausted exhausted;
    ASSERT_FALSE(exhausted.held.empty());
    result = Run(client, {"PING"});
  }
  EXPECT_EQ(result.second.message(), "dial tcp " + server_.address() + ": too many open files");
}

TEST_F(RedisClientTest, QueueBeyondItsLimitFailsAtOnce) {
  server_.Pause();
  Options options = At(server_.address());
  options.queue_limit = 2;
  options.command_timeout = 300ms;
  auto client = NewClient(options);
  auto first = client->Submit({"PING"});
  auto second = client->Submit({"PING"});
  auto third = client->Submit({"PING"});
  auto [reply, err] = RunAsync(io_, third.Wait());
  EXPECT_EQ(err.message(), "redis: 2 commands queued already");
  EXPECT_EQ(RunAsync(io_, first.Wait()).second.message(), "redis: command timeout");
  server_.Resume();
}

TEST_F(RedisClientTest, HealthCheckDropsAnIdleConnectionToASilentServer) {
  Options options = At(server_.address());
  options.ping_interval = 100ms;
  options.command_timeout = 300ms;
  auto client = NewClient(options);
  ASSERT_TRUE(Run(client, {"PING"}).second.ok());
  server_.Pause();
  RunAsync(io_, SleepFor(600ms));  // idle, then a PING unanswered for an interval
  server_.Resume();
  EXPECT_TRUE(Run(client, {"PING"}).second.ok());
  EXPECT_EQ(client->stats().connections, 2u) << "the silent connection was kept";
  EXPECT_EQ(client->stats().commands, 2u) << "health checks are not commands";
}

TEST_F(RedisClientTest, CloseFailsQueuedCommandsAndLaterOnesReconnect) {
  auto client = NewClient();
  auto closer = [](std::shared_ptr<Client> c) -> asio::awaitable<Result> {
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<Client> c) -> asio::awaitable<void> {
          co_await SleepFor(50ms);
          c->Close();
        }(c),
        asio::detached);
    co_return co_await c->Command("BLPOP", "q", "0");
  };
  EXPECT_EQ(RunAsync(io_, closer(client)).second.message(), "redis: client closed");
  EXPECT_TRUE(Run(client, {"PING"}).second.ok());
}

}  // namespace

// What a caller can tell from a failure: a store that does not answer in time,
// one that answers with an error and one that cannot be reached.
TEST_F(RedisClientTest, FailuresSayTheirKind) {
  ASSERT_TRUE(Run(NewClient(), {"SET", "text", "x"}).second.ok());
  struct Case {
    const char* name;
    std::string address;
    bool paused;
    std::vector<std::string> args;
    Error::Kind kind;
    bool fail_unsent = false;
  };
  const std::string dead = "127.0.0.1:" + std::to_string(test_support::FreePort());
  const Case cases[] = {
      {"timeout", server_.address(), true, {"PING"}, Error::Kind::kTimeout},
      {"error reply", server_.address(), false, {"INCR", "text"}, Error::Kind::kStore},
      {"dead store", dead, false, {"PING"}, Error::Kind::kStore},
      // Failed at the dial, not at the deadline, and known not to have been sent.
      {"dead store, unsent failed at once",
       dead,
       false,
       {"SET", "k", "v"},
       Error::Kind::kUnsent,
       true},
  };
  for (const Case& c : cases) {
    Options options = At(c.address);
    options.command_timeout = 300ms;
    options.fail_unsent_on_dial_error = c.fail_unsent;
    auto client = NewClient(options);
    if (c.paused) {
      ASSERT_TRUE(Run(client, {"PING"}).second.ok());  // connected: the command itself waits
      server_.Pause();
    }
    auto [reply, err] = Run(client, c.args);
    if (c.paused) server_.Resume();
    EXPECT_EQ(err.kind(), c.kind) << c.name << ": " << platform::KindName(err.kind()) << " "
                                  << err.message();
    client->Close();
  }
}
