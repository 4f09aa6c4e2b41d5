// The cluster mode of the client against a real 3-primary, 3-replica cluster.
#include "platform/redis/cluster_client.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "platform/redis/client.h"
#include "platform/redis/hash_slot.h"
#include "support/redis_cluster.h"
#include "support/run_async.h"
#include "support/sync_redis.h"

namespace {

namespace asio = boost::asio;
using platform::Error;
using platform::redis::Client;
using platform::redis::HashSlot;
using platform::redis::Options;
using platform::redis::ParseAddress;
using platform::redis::Pipeline;
using platform::redis::PipelineReplies;
using platform::redis::Reply;
using test_support::RedisCluster;
using test_support::RunAsync;
using test_support::SyncRedis;
using namespace std::chrono_literals;

using Result = std::pair<Reply, Error>;

// Both parameters are taken by value, so the coroutine frame keeps the client and the arguments
// alive while the command is suspended, whatever the caller does with its own copies.
asio::awaitable<Result> Cmd(std::shared_ptr<Client> client, std::vector<std::string> args) {
  co_return co_await client->Command(std::move(args));
}

asio::awaitable<PipelineReplies> Exec(std::shared_ptr<Client> client, Pipeline pipeline) {
  co_return co_await client->Execute(std::move(pipeline));
}

// Drops every trailing CR and LF, in any mix, so that printed output compares equal to a bare
// value: "12739\n" becomes "12739". Text made of line ends alone comes back empty.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

Reply Text(std::string text) { return Reply{Reply::Type::String, std::move(text), 0, {}}; }

// One cluster for the whole suite: starting one takes seconds. Each test
// uses keys of its own.
class RedisClusterClientTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. GoogleTest builds a new fixture object for each
  // test, so only a static member can carry the cluster from one test to the next.
  static void SetUpTestSuite() { cluster_ = new RedisCluster(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  // Runs even when a failed ASSERT has ended the test body early, so each client handed out by
  // NewClient gets closed.
  void TearDown() override {
    for (const auto& client : clients_) client->Close();
  }

  // A map refreshed only when asked for, unless the test says otherwise:
  // redirections then show.
  std::shared_ptr<Client> NewClient(std::chrono::milliseconds refresh = std::chrono::hours(1)) {
    Options options;
    options.address = cluster_->seed();
    options.cluster = true;
    options.cluster_seeds = {cluster_->addresses()[1]};
    options.cluster_refresh_interval = refresh;
    clients_.push_back(Client::Create(io_.get_executor(), std::move(options)));
    return clients_.back();
  }
  // Blocks until the command has its outcome, so a test can change the cluster between two calls
  // and know which state each command met.
  Result Run(const std::shared_ptr<Client>& client, std::vector<std::string> args) {
    return RunAsync(io_, Cmd(client, std::move(args)));
  }
  // CLUSTER SETSLOT names nodes by ID, not by address. The ID is passed on as an argument, so the
  // line end has to go first.
  std::string NodeId(const std::string& address) {
    return Trimmed(cluster_->Cli(address, {"CLUSTER", "MYID"}));
  }

  static RedisCluster* cluster_;
  // Declared before clients_, and so destroyed after it: the clients were created with this
  // context's executor.
  asio::io_context io_;
  std::vector<std::shared_ptr<Client>> clients_;
};

RedisCluster* RedisClusterClientTest::cluster_ = nullptr;

TEST_F(RedisClusterClientTest, HashSlotsAreTheServersHonouringHashTags) {
  // The check value is 0x31C3, which is 12739 and already below 16384, so the modulo leaves it
  // unchanged.
  EXPECT_EQ(HashSlot("123456789"), 12739);  // the CRC16 check value, modulo 16384
  // The hash tag is the text between the first { and the first } after it, and it counts only when
  // it isn't empty. The list therefore mixes plain keys, tagged ones, empty tags such as
  // foo{}{bar}, which hash as a whole, unclosed braces, the empty key and bytes above 0x7f.
  const std::vector<std::string> keys = {"foo",
                                         "bar",
                                         "candle:BTC-USDT:1m:1700000000000",
                                         "{user1000}.following",
                                         "{user1000}.followers",
                                         "foo{}{bar}",
                                         "foo{{bar}}zap",
                                         "foo{bar}{zap}",
                                         "{}",
                                         "{",
                                         "}",
                                         "",
                                         "a{b",
                                         "\xff\x01 binary"};
  for (const std::string& key : keys) {
    // CLUSTER KEYSLOT computes the slot from the name alone, so none of the keys has to exist.
    const std::string keyslot = cluster_->Cli(cluster_->seed(), {"CLUSTER", "KEYSLOT", key});
    EXPECT_EQ(std::to_string(HashSlot(key)), Trimmed(keyslot)) << "key: " << key;
  }
  EXPECT_EQ(HashSlot("{user1000}.following"), HashSlot("user1000"));
  EXPECT_EQ(HashSlot("foo{bar}{zap}"), HashSlot("bar"));
  // The first { is at index 3 and the first } follows "bar", so the tag is "{bar", with the inner
  // brace belonging to it.
  EXPECT_EQ(HashSlot("foo{{bar}}zap"), HashSlot("{bar"));
}

TEST_F(RedisClusterClientTest, RoutesEachKeyToThePrimaryOfItsSlot) {
  auto client = NewClient();
  std::set<std::string> primaries;
  for (int i = 0; i < 60; ++i) {
    const std::string key = "route:" + std::to_string(i);
    ASSERT_TRUE(Run(client, {"SET", key, "v" + std::to_string(i)}).second.ok());
    const std::string owner = cluster_->PrimaryOf(HashSlot(key));
    primaries.insert(owner);
    // Only the owner holds it: a plain GET there finds it without redirection.
    SyncRedis node(owner);
    // A node that doesn't own the slot would answer MOVED here instead of the value, because this
    // connection goes straight to one node.
    EXPECT_EQ(node.Command({"GET", key}), Text("v" + std::to_string(i))) << key;
    auto [got, err] = Run(client, {"GET", key});
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(got, Text("v" + std::to_string(i)));
  }
  // Shows that the 60 keys did reach all three primaries; had they landed on one, the checks above
  // would say little about routing.
  EXPECT_EQ(primaries.size(), 3u);
  // Zero means the first node tried was the right one each time. Without this check, a client that
  // guessed and followed MOVED would pass too.
  EXPECT_EQ(client->cluster()->redirections(), 0u);
  // Keyless commands go to any primary.
  EXPECT_EQ(Run(client, {"PING"}).first.str, "PONG");
}

TEST_F(RedisClusterClientTest, MultiKeyCommandsAreSplitBySlotAndAnsweredInOrder) {
  auto client = NewClient();
  std::vector<std::string> mset = {"MSET"};
  std::vector<std::string> mget = {"MGET"};
  for (int i = 0; i < 40; ++i) {
    mset.push_back("multi:" + std::to_string(i));
    mset.push_back("value " + std::to_string(i));
    mget.push_back("multi:" + std::to_string(i));
    // Adds a key that was never set after keys 0, 10, 20 and 30, so 44 keys are asked for and the
    // gaps must come back in their places.
    if (i % 10 == 0) mget.push_back("multi:missing:" + std::to_string(i));
  }
  auto [ok, mset_err] = Run(client, mset);
  ASSERT_TRUE(mset_err.ok()) << mset_err.message();
  EXPECT_EQ(ok.str, "OK");

  auto [values, mget_err] = Run(client, mget);
  ASSERT_TRUE(mget_err.ok()) << mget_err.message();
  ASSERT_EQ(values.elements.size(), mget.size() - 1);
  // Starts at 1 to step over the command name, so the answer to argument i is element i - 1.
  for (std::size_t i = 1; i < mget.size(); ++i) {
    const std::string& key = mget[i];
    // A missing key is expected as a default Reply, which is nil; "multi:7" is expected as "value
    // 7".
    const Reply expected = key.starts_with("multi:missing:")
                               ? Reply{}
                               : Text("value " + key.substr(std::string("multi:").size()));
    EXPECT_EQ(values.elements[i - 1], expected) << key;
  }

  // A key in the same slot twice counts twice, as on one server.
  auto [exists, exists_err] =
      Run(client, {"EXISTS", "multi:1", "multi:2", "multi:1", "multi:missing", "multi:30"});
  ASSERT_TRUE(exists_err.ok()) << exists_err.message();
  // multi:1 counts twice, multi:2 and multi:30 once each and multi:missing not at all: 4, added up
  // over the slots.
  EXPECT_EQ(exists.integer, 4);
  auto [deleted, del_err] = Run(client, {"DEL", "multi:1", "multi:2", "multi:missing", "multi:30"});
  ASSERT_TRUE(del_err.ok()) << del_err.message();
  EXPECT_EQ(deleted.integer, 3);
  // Keys sharing a hash tag stay one command, as the server takes it.
  ASSERT_TRUE(Run(client, {"MSET", "{tag}a", "1", "{tag}b", "2"}).second.ok());
  EXPECT_EQ(Run(client, {"MGET", "{tag}a", "{tag}b"}).first.elements,
            (std::vector<Reply>{Text("1"), Text("2")}));
}

TEST_F(RedisClusterClientTest, PipelinesAreSplitByNodeAndRepliesKeepTheirOrder) {
  auto client = NewClient();
  Pipeline pipeline;
  // Each round pushes three commands, so round i has its replies at 3i, 3i + 1 and 3i + 2. The 30
  // rounds make 90, and the unknown command below is number 91, at index 90.
  for (int i = 0; i < 30; ++i) {
    const std::string key = "pipe:" + std::to_string(i);
    pipeline.Push("SET", key, i);
    pipeline.Push("INCR", key);
    // The three keys need not share a slot, so a command inside a pipeline may itself have to be
    // split and put together again. In round 0 the first and last key are the same one.
    pipeline.Push("MGET", key, "pipe:none", "pipe:0");
  }
  pipeline.Push("NOSUCHCOMMAND", "pipe:0");
  PipelineReplies replies = RunAsync(io_, Exec(client, std::move(pipeline)));
  ASSERT_EQ(replies.size(), 91u);
  for (int i = 0; i < 30; ++i) {
    const auto at = static_cast<std::size_t>(3 * i);
    EXPECT_TRUE(replies[at].second.ok()) << replies[at].second.message();
    // SET stored i just before, so the INCR that follows it must see i and answer i + 1.
    EXPECT_EQ(replies[at + 1].first.integer, i + 1);
    // pipe:0 was incremented in the first round, before any MGET ran on its node.
    const std::vector<Reply> expected = {Text(std::to_string(i + 1)), Reply{}, Text("1")};
    EXPECT_EQ(replies[at + 2].first.elements, expected) << "round " << i;
  }
  // Each command fails on its own, as on one server.
  EXPECT_FALSE(replies[90].second.ok());
  EXPECT_EQ(replies[90].second.kind(), Error::Kind::kStore);
}

TEST_F(RedisClusterClientTest, MovedUpdatesTheMapAndAskIsFollowedOnce) {
  auto client = NewClient();
  const std::string key = "moving:key";
  const int slot = HashSlot(key);
  ASSERT_TRUE(Run(client, {"SET", key, "before"}).second.ok());
  const std::string source = cluster_->PrimaryOf(slot);
  std::string target;
  // Picks the first of these three addresses that isn't the source, at index 1 at the latest.
  // SETSLOT IMPORTING works on primaries only, so the three must be primaries.
  for (int i = 0; i < 3; ++i) {
    if (cluster_->addresses()[static_cast<std::size_t>(i)] != source) {
      target = cluster_->addresses()[static_cast<std::size_t>(i)];
      break;
    }
  }
  const std::string slot_text = std::to_string(slot);
  const std::string source_id = NodeId(source);
  const std::string target_id = NodeId(target);

  // Migrating: a key the source no longer has is asked for at the target.
  cluster_->Cli(target, {"CLUSTER", "SETSLOT", slot_text, "IMPORTING", source_id});
  // Comes after the target is set to IMPORTING: from here on the source may answer ASK, and the
  // target has to be ready to serve the slot by then.
  cluster_->Cli(source, {"CLUSTER", "SETSLOT", slot_text, "MIGRATING", target_id});
  // MIGRATE removes the key from the source once the target has it, and that absence is what turns
  // the next GET into an ASK. The 0 is the database and 5000 the timeout in milliseconds.
  cluster_->Cli(source, {"MIGRATE", ParseAddress(target).host, ParseAddress(target).port, "", "0",
                         "5000", "KEYS", key});
  auto [during, ask_err] = Run(client, {"GET", key});
  ASSERT_TRUE(ask_err.ok()) << ask_err.message();
  EXPECT_EQ(during, Text("before"));
  // The SET at the start went straight to the owner, so the one redirection counted is the ASK of
  // this GET.
  EXPECT_EQ(client->cluster()->redirections(), 1u);
  // ASK leaves the map as it was.
  EXPECT_EQ(client->cluster()->NodeOf(static_cast<std::uint16_t>(slot)), source);

  // Migrated: the source answers MOVED; the map follows.
  for (const std::string& node : cluster_->addresses()) {
    // Assigning the slot to the target ends the IMPORTING and MIGRATING states, so the source no
    // longer answers ASK but MOVED.
    cluster_->Cli(node, {"CLUSTER", "SETSLOT", slot_text, "NODE", target_id});
  }
  // Still sent to the source first, since the ASK didn't change the map; the MOVED answer leads
  // the client to the target and corrects the map.
  auto [moved, moved_err] = Run(client, {"SET", key, "after"});
  ASSERT_TRUE(moved_err.ok()) << moved_err.message();
  EXPECT_EQ(client->cluster()->NodeOf(static_cast<std::uint16_t>(slot)), target);
  EXPECT_EQ(SyncRedis(target).Command({"GET", key}), Text("after"));
  // Read after the SET, so that only the GET on the next line could still raise it.
  const auto redirections = client->cluster()->redirections();
  EXPECT_EQ(Run(client, {"GET", key}).first, Text("after"));
  EXPECT_EQ(client->cluster()->redirections(), redirections);  // the map knows now
}

TEST_F(RedisClusterClientTest, TryAgainIsWaitedOutUntilTheSlotHasMoved) {
  auto client = NewClient();
  // The shared tag puts both keys in one slot, so the MGET below travels as one command and can
  // meet a slot that holds only one of them.
  const std::string a = "{again}a";
  const std::string b = "{again}b";
  ASSERT_TRUE(Run(client, {"MSET", a, "1", b, "2"}).second.ok());
  const int slot = HashSlot(a);
  const std::string source = cluster_->PrimaryOf(slot);
  // Takes address 0, or address 1 when 0 is the source itself.
  const std::string target = cluster_->addresses()[source == cluster_->addresses()[0] ? 1 : 0];
  const std::string slot_text = std::to_string(slot);
  const std::string target_id = NodeId(target);
  cluster_->Cli(target, {"CLUSTER", "SETSLOT", slot_text, "IMPORTING", NodeId(source)});
  cluster_->Cli(source, {"CLUSTER", "SETSLOT", slot_text, "MIGRATING", target_id});
  const auto host = ParseAddress(target).host;
  const auto port = ParseAddress(target).port;
  cluster_->Cli(source, {"MIGRATE", host, port, "", "0", "5000", "KEYS", a});

  // Half of the keys moved: the source answers TRYAGAIN until the rest has.
  std::thread finish([&] {
    // Leaves the MGET time to reach the half-moved slot before the second key follows. The thread
    // touches neither the client nor its io_context, which the test's own thread is driving.
    std::this_thread::sleep_for(300ms);
    cluster_->Cli(source, {"MIGRATE", host, port, "", "0", "5000", "KEYS", b});
    for (const std::string& node : cluster_->addresses()) {
      cluster_->Cli(node, {"CLUSTER", "SETSLOT", slot_text, "NODE", target_id});
    }
  });
  auto [values, err] = Run(client, {"MGET", a, b});
  // Joined before the ASSERT, which returns from the test on failure: destroying a thread that is
  // still joinable ends the process, and the lambda refers to locals of this function.
  finish.join();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(values.elements, (std::vector<Reply>{Text("1"), Text("2")}));
  EXPECT_EQ(client->cluster()->NodeOf(static_cast<std::uint16_t>(slot)), target);
}

}  // namespace
