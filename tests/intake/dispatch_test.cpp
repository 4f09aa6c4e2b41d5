/*
 * Pushes RSI samples through the two consumer loops and checks what comes out on the shipping
 * queue. Both loops run on one io_context and share one core, so samples go through one at a time:
 * queue a sample, run until a shipment arrives, take it, then compare its JSON and tag with values
 * built by hand.
 */
#include "intake/dispatch.h"

#include <gtest/gtest.h>

#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "records/rsi.h"
#include "records/util.h"
#include "runtime/core.h"
#include "shipping/ship_queue.h"
#include "shipping/write_log.h"
#include "support/log_capture.h"
#include "support/run_async.h"

namespace modules {
namespace {

namespace asio = boost::asio;

class RsiLoopTest : public ::testing::Test {
 protected:
  RsiLoopTest() {
    core_.CreateWorkQueues();
    core_.Shipments = std::make_unique<core::ShipQueue>(io_.get_executor(), 100);
    platform::log::SetLevel(platform::log::Level::Debug);
  }
  // The level belongs to the process, not the fixture, so Debug must not outlast the test.
  ~RsiLoopTest() override { platform::log::SetLevel(platform::log::Level::Info); }

  // Queues `record` on `queue` and returns the shipment that reached the shipping queue.
  template <typename R>
  std::shared_ptr<const core::WriteLog> Through(core::Queue<R>& queue, R record) {
    // The lambda captures nothing; what the coroutine needs is passed as arguments, so it does not
    // depend on the temporary closure staying alive.
    test_support::RunAsync(
        io_, [](core::Queue<R>& q, R r, core::ShipQueue& shipments) -> asio::awaitable<void> {
          co_await q.async_send(boost::system::error_code(), std::make_shared<R>(std::move(r)),
                                asio::use_awaitable);
          co_await shipments.WaitForRecords();
        }(queue, std::move(record), *core_.Shipments));
    // The second call in a test expects one shipment again, so Take has to leave the queue empty.
    EXPECT_EQ(core_.Shipments->size(), 1u);
    return core_.Shipments->Take(std::numeric_limits<std::size_t>::max());
  }

  test_support::LogCapture log_;
  asio::io_context io_;
  core::Core core_{io_.get_executor()};
};

// What the loops take reaches the shipping queue as it was, LastUpdate
// included; only the shipping identity is added.
TEST_F(RsiLoopTest, SamplesReachTheShippingQueueUnchangedButForTheirId) {
  asio::co_spawn(io_, RsisProcess(core_), asio::detached);
  asio::co_spawn(io_, StockRsisProcess(core_), asio::detached);

  core::Rsi rsi;
  rsi.InstID = "BTC-USDT";
  rsi.Period = "1m";
  rsi.Timestamp = core::Int64ToTime(1700000000000).first;
  rsi.Ts = 1700000000000;
  rsi.Count = 14;
  rsi.LastUpdate = core::Int64ToTime(1700000030500).first;
  rsi.RsiVol = 61.5;
  rsi.Confirm = true;
  auto shipped = Through(*core_.RsiProcessChan, rsi);
  // Set only after a copy was queued, so the shipped Id has to come from the loop. The hashed text
  // is InstID, Period, Ts in hex (1700000000000 is 18bcfe56800), a bar and Count.
  rsi.Id = core::HashString("BTC-USDT1m18bcfe56800|14");
  EXPECT_EQ(shipped->Content, platform::json::Encode(rsi));
  EXPECT_EQ(shipped->Tag, "gorvane.log.rsi.1m");

  core::StockRsi stock;
  stock.InstID = "ETH-USDT";
  stock.Period = "5m";
  stock.Ts = 1700000000000;
  stock.LastUpdate = core::Int64ToTime(1700000030500).first;
  stock.KVol = stock.DVol = 0.5;
  shipped = Through(*core_.StockRsiProcessChan, stock);
  // Same recipe as above, but without a count at the end.
  stock.Id = core::HashString("ETH-USDT5m18bcfe56800");
  EXPECT_EQ(shipped->Content, platform::json::Encode(stock));
  EXPECT_EQ(shipped->Tag, "gorvane.log.stockRsi.5m");

  EXPECT_EQ(log_.Count("rsi recieved:&{ BTC-USDT 1m "), 1);
  EXPECT_EQ(log_.Count("stockrsi recieved:&{ ETH-USDT 5m "), 1);
}

}  // namespace
}  // namespace modules
