#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/work_limit.h"

namespace core {

struct Candle;
struct MaX;
struct Rsi;
struct StockRsi;
struct TickerInfo;
struct CoasterInfo;

// A hand-over queue without buffer: a sender resumes once a receiver took the item.
template <typename T>
using Queue =
    boost::asio::experimental::channel<void(boost::system::error_code, std::shared_ptr<T>)>;

// A bounded queue into a shard from another thread: upstream payloads routed
// to the shard of their instrument wait here for its loop, which decodes them.
// The routing thread hands over everything it read for the shard at once, in
// arrival order: one wake-up of the shard for the lot.
using Inbox = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                 std::vector<std::string>)>;

// The most payloads one hand-over to an inbox carries.
inline constexpr std::size_t kInboxBatch = 64;

// Calls `take` with every item of `queue`, in order, for ever. Items whose
// senders already wait are taken in the same turn of the loop as the first,
// rather than one per turn: a queue with several producers keeps up with them.
template <typename Channel, typename Take>
boost::asio::awaitable<void> TakeEach(Channel& queue, Take take) {
  while (true) {
    take(co_await queue.async_receive(boost::asio::use_awaitable));
    while (
        queue.try_receive([&](boost::system::error_code, auto item) { take(std::move(item)); })) {
    }
  }
}

// Where one kind of upstream record goes in a shard: the payloads routed to it
// by the first shard, the queue its consumer takes the decoded records from,
// and the cap on those in process, which its subscription waits below. The
// names word the wait's log lines ("{records} in process at the cap ...: the
// {subscription} subscription waits").
template <typename T>
struct Lane {
  Lane(std::string_view records, std::string_view subscription)
      : records(records), subscription(subscription) {}

  const std::string_view records;
  const std::string_view subscription;
  std::unique_ptr<Inbox> inbox;  // only when the process has several shards
  std::unique_ptr<Queue<T>> queue;
  std::unique_ptr<platform::WorkLimit> in_process;
};

// The work queues of one shard: a lane per kind of upstream record, the
// hand-overs between the shard's own tasks, and the caps on records in
// process. Made empty; start-up creates them (Create, OpenInboxes).
struct Queues {
  explicit Queues(boost::asio::any_io_executor executor);
  ~Queues();
  Queues(const Queues&) = delete;
  Queues& operator=(const Queues&) = delete;

  // Creates the six hand-over queues and the caps on records in process
  // ("VORKA_MAX_CANDLES_IN_PROCESS", "VORKA_MAX_MAXES_IN_PROCESS",
  // "VORKA_MAX_TICKERS_IN_PROCESS"): each of `shards` shards gets its part.
  void Create(std::size_t shards);
  // Creates the lanes' inboxes, for a shard among several.
  void OpenInboxes();

  // Candles, moving averages (received or computed: store, shipment and
  // series tasks) and tickers (store and candle hand-over). A candle's work
  // (store, series, indicator and soft-candle tasks) keeps its place in
  // process until it ends, so a slow store backs up upstream.
  Lane<Candle> candles{"candles", "candle"};
  Lane<MaX> moving_averages{"moving averages", "moving-average"};
  Lane<TickerInfo> tickers{"tickers", "ticker"};
  std::unique_ptr<Queue<Rsi>> rsis;
  std::unique_ptr<Queue<StockRsi>> stock_rsis;
  // Stored candles whose moving averages are to be computed.
  std::unique_ptr<Queue<const Candle>> make_maxs;
  // Offered series notices; it has no consumer here and is not created at
  // start-up, so an offer never waits (see MyMaX::Process).
  std::unique_ptr<Queue<CoasterInfo>> coasters;
  // Payloads in the inboxes, readable from any thread.
  std::atomic<std::size_t> in_inboxes{0};

  // The three caps for the whole process, as Create read them; each lane's
  // limit holds this shard's part.
  struct RecordCaps {
    std::size_t candles = 0;
    std::size_t maxes = 0;
    std::size_t tickers = 0;
  } caps;

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace core
