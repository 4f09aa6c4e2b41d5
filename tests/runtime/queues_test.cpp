#include "runtime/queues.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace core {
namespace {

// Each shard waits at its part of a process cap, rounded up so that no part is
// zero; an unusable value falls back to the default with a warning.
TEST(QueuesTest, EachShardGetsItsPartOfTheProcessCaps) {
  struct Case {
    const char* candles;  // VORKA_MAX_CANDLES_IN_PROCESS; nullptr: unset
    std::size_t shards;
    std::size_t cap;   // the process's, as the gauges show it
    std::size_t part;  // this shard's
    bool warned;
  };
  const Case cases[] = {
      {nullptr, 1, 10000, 10000, false}, {"10", 1, 10, 10, false},
      {"10", 3, 10, 4, false},           {"2", 4, 2, 1, false},
      {"0", 2, 10000, 5000, true},       {"x", 1, 10000, 10000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candles ? c.candles : "unset");
    test_support::ScopedEnv env;
    if (c.candles) {
      env.Set("VORKA_MAX_CANDLES_IN_PROCESS", c.candles);
    } else {
      env.Unset("VORKA_MAX_CANDLES_IN_PROCESS");
    }
    env.Set("VORKA_MAX_TICKERS_IN_PROCESS", "7");
    test_support::LogCapture log;
    boost::asio::io_context io;
    Queues queues(io.get_executor());
    queues.Create(c.shards);
    EXPECT_EQ(queues.caps.candles, c.cap);
    EXPECT_EQ(queues.candles.in_process->cap(), c.part);
    EXPECT_EQ(queues.caps.tickers, 7u);
    EXPECT_EQ(queues.tickers.in_process->cap(), (7 + c.shards - 1) / c.shards);
    EXPECT_EQ(log.Count("VORKA_MAX_CANDLES_IN_PROCESS="), c.warned ? 1 : 0) << log.Text();
    // The hand-overs exist; the inboxes only for a shard among several.
    EXPECT_TRUE(queues.candles.queue && queues.moving_averages.queue && queues.tickers.queue &&
                queues.rsis && queues.stock_rsis && queues.make_maxs);
    EXPECT_FALSE(queues.candles.inbox || queues.coasters);
    queues.OpenInboxes();
    EXPECT_TRUE(queues.candles.inbox && queues.moving_averages.inbox && queues.tickers.inbox);
  }
}

}  // namespace
}  // namespace core
