// A collector that accepts and never answers: each request ends at its time
// limit, the requests in flight stay bounded, and shipping resumes once the
// collector answers again.
#include "core/util.h"
#include "support/occurrences.h"
#include "support/shipping_fixture.h"

namespace {

using namespace std::chrono_literals;
using test_support::Occurrences;
using test_support::ShippingTest;
using test_support::SinkReply;

TEST_F(ShippingTest, SilentCollectorHoldsBoundedDescriptorsUntilTheTimeLimit) {
  sink_.SetReply(SinkReply::Hang, SinkReply::Hang);
  auto vorka = Start({{"VORKA_SHIP_TIMEOUT_MS", "500"}, {"VORKA_SHIP_IN_FLIGHT", "3"}});
  for (int i = 0; i < 40; ++i) {
    PublishMinute(i);
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(Eventually([&] { return StoredMinutes() == 40; })) << vorka->Stderr();
  ASSERT_TRUE(vorka->WaitFor("read response: i/o timeout", 10s)) << vorka->Stderr();
  // Every record has gone out in a request that hangs, so none is left for an
  // answered request whose connection would then stay open for reuse.
  ASSERT_TRUE(Eventually([&] {
    std::size_t sent = 0;
    for (const auto& request : sink_.Requests()) sent += Occurrences(request.body, "\"_id\"");
    return sent >= 40;
  })) << vorka->Stderr();
  EXPECT_LE(sink_.PeakOpenConnections(), 3);
  EXPECT_GE(sink_.Requests().size(), 3u);

  sink_.SetReply(SinkReply::Collector, SinkReply::Collector);
  // Requests that hung end at the limit and close their connections (later
  // ones, answered now, may keep theirs alive).
  EXPECT_TRUE(Eventually([&] { return sink_.UnansweredConnections() == 0; }, 5s));
  PublishMinute(40);
  const std::string newest = core::HashString("BTC-USDT5m" + std::to_string(kStart + 40 * 60000));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& [target, record] : sink_.Records()) {
      if (record.find(newest) != std::string::npos) {
        return target == "/gorvane.log.candle.5m";
      }
    }
    return false;
  })) << sink_.Records().size()
      << " records, last: " << (sink_.Records().empty() ? "" : sink_.Records().back().second);
  EXPECT_LE(sink_.PeakOpenConnections(), 3);
  EXPECT_EQ(vorka->Stderr().find("operation canceled"), std::string::npos);
}

}  // namespace
