// SIGTERM and SIGINT stop the service in order: no new message is taken, the
// candles and shipments already taken finish, the log is written out, and the
// status is 0, all within the deadline; a second signal ends it at once.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>

#include "support/file_text.h"
#include "support/occurrences.h"
#include "support/shipping_fixture.h"

namespace {

using namespace std::chrono_literals;
using test_support::Occurrences;
using test_support::ShippingTest;
using test_support::SinkReply;

// The start times of the candles the service read from upstream, each logged
// as it is taken.
std::set<std::string> TakenStarts(const std::string& log) {
  static const std::regex kTaken(R"re(msg\.Payload: [^\n]*?Data\\":\[\\"(\d+))re");
  std::set<std::string> starts;
  for (std::sregex_iterator it(log.begin(), log.end(), kTaken), end; it != end; ++it) {
    starts.insert((*it)[1].str());
  }
  return starts;
}

TEST_F(ShippingTest, StopUnderLoadFinishesEveryCandleAndShipmentTaken) {
  const std::string out_path = (dir_ / "stdout").string();
  const int out = ::open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  // A deadline no run comes near: here every candle taken must be finished.
  auto vorka = Start({{"VORKA_STOP_TIMEOUT", "20"}}, out);

  std::atomic<bool> publishing = true;
  std::atomic<int> published = 0;
  std::thread publisher([&] {
    test_support::SyncRedis up(upstream_.address());
    for (int i = 0; publishing && i < 20000; ++i) {
      up.Command({"PUBLISH", kChannel, MinuteCandle(i)});
      published = i + 1;
      std::this_thread::sleep_for(1ms);
    }
  });
  const bool flowing = Eventually([&] { return StoredMinutes() >= 100; });
  // A stalled store holds the candles taken from now on in their store
  // commands: the stop has work in hand to wait for.
  local_.Pause();
  std::this_thread::sleep_for(200ms);
  vorka->Signal(SIGTERM);
  // The flow goes on past the signal: what comes now is left upstream.
  std::this_thread::sleep_for(300ms);
  const bool waited = vorka->Running();
  local_.Resume();
  publishing = false;
  publisher.join();
  ASSERT_TRUE(flowing) << vorka->Stderr();
  EXPECT_TRUE(waited);
  ASSERT_EQ(vorka->WaitExit(25s), 0) << vorka->Stderr();

  const std::string log = vorka->Stderr();
  EXPECT_NE(log.find("stopping on SIGTERM"), std::string::npos);
  EXPECT_NE(log.find("stopped: the work in hand is done"), std::string::npos) << log;
  const std::set<std::string> taken = TakenStarts(log);
  EXPECT_LT(taken.size(), static_cast<std::size_t>(published.load()));
  std::set<std::string> stored;
  for (const auto& key :
       local_cli_.Command({"ZRANGE", "candle1m|BTC-USDT|sortedSet", "0", "-1"}).elements) {
    stored.insert(key.str.substr(key.str.rfind(':') + 1));
  }
  EXPECT_EQ(stored, taken);
  // Each minute taken made a soft candle, and every record shipping took
  // reached the collector, its line on standard output written.
  const std::size_t records = sink_.Records().size();
  EXPECT_GE(records, taken.size());
  EXPECT_EQ(records, Occurrences(log, "start writelog: "));
  EXPECT_EQ(Occurrences(test_support::ReadFromStart(out), "requested, response: "),
            sink_.Requests().size());
  ::close(out);
}

TEST_F(ShippingTest, StopWithinTheDeadlineWhileNobodyReadsStandardError) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto vorka = Start({{"VORKA_STOP_TIMEOUT", "1"}}, -1, fds[1]);
  ::close(fds[1]);
  // Some five debug lines a candle: far more than the pipe holds.
  for (int i = 0; i < 300; ++i) PublishMinute(i);
  ASSERT_TRUE(Eventually([&] { return StoredMinutes() == 300; }));

  const auto signalled = std::chrono::steady_clock::now();
  vorka->Signal(SIGTERM);
  EXPECT_EQ(vorka->WaitExit(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
  ::close(fds[0]);
}

// A shipment that hangs keeps the stop waiting: the deadline cuts it short,
// or a second signal ends the process at once.
TEST_F(ShippingTest, HungShipmentEndsAtTheDeadlineOrAtASecondSignal) {
  struct Case {
    const char* name;
    int signal;
    const char* stop_timeout;
    bool second_signal;
    int status;
    const char* line;  // in the log once the process has ended
  };
  const Case cases[] = {
      {"deadline", SIGTERM, "2", false, 0, "stop deadline reached; abandoned: "},
      {"second signal", SIGINT, "30", true, 128 + SIGINT, "stopping on SIGINT"},
  };
  sink_.SetReply(SinkReply::Hang, SinkReply::Hang);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vorka = Start({{"VORKA_STOP_TIMEOUT", c.stop_timeout}});
    const std::size_t requests = sink_.Requests().size();
    PublishMinute(0);
    ASSERT_TRUE(sink_.WaitForRequests(requests + 1, 10s)) << vorka->Stderr();

    vorka->Signal(c.signal);
    ASSERT_TRUE(vorka->WaitFor("no new messages are taken", 5s)) << vorka->Stderr();
    // The subscription has ended: a message now stays upstream.
    EXPECT_TRUE(Eventually([&] {
      const auto reply = up_.Command({"PUBSUB", "NUMSUB", kChannel});
      return reply.elements.size() == 2 && reply.elements[1].integer == 0;
    }));
    EXPECT_TRUE(vorka->Running());
    if (c.second_signal) vorka->Signal(c.signal);
    EXPECT_EQ(vorka->WaitExit(5s), c.status) << vorka->Stderr();
    EXPECT_NE(vorka->Stderr().find(c.line), std::string::npos) << vorka->Stderr();
  }
}

}  // namespace
