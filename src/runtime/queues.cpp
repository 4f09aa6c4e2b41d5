#include "runtime/queues.h"

#include "settings/env.h"

namespace core {
namespace {

// About 8 KB each while the store stalls: some 80 MB at the cap.
constexpr std::int64_t kDefaultCandlesInProcess = 10000;
// Moving averages and tickers hold less each than a candle.
constexpr std::int64_t kDefaultMaXsInProcess = 10000;
constexpr std::int64_t kDefaultTickersInProcess = 10000;

// Hand-overs read for a shard and not yet taken by its loop, each of up to
// kInboxBatch payloads (a few hundred bytes each, at most
// VORKA_MAX_PAYLOAD_BYTES). The subscription waits while its target's inbox
// is full, as it waits for room under the caps of records in process.
constexpr std::size_t kInboxCapacity = 8;

}  // namespace

Queues::Queues(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

Queues::~Queues() = default;

void Queues::Create(std::size_t shards) {
  candles.queue = std::make_unique<Queue<Candle>>(executor_, 0);
  moving_averages.queue = std::make_unique<Queue<MaX>>(executor_, 0);
  rsis = std::make_unique<Queue<Rsi>>(executor_, 0);
  stock_rsis = std::make_unique<Queue<StockRsi>>(executor_, 0);
  tickers.queue = std::make_unique<Queue<TickerInfo>>(executor_, 0);
  make_maxs = std::make_unique<Queue<const Candle>>(executor_, 0);
  // A cap holds for the process: each shard waits at its part of it.
  const auto part = [&](const char* name, std::int64_t fallback, std::size_t& cap) {
    cap = static_cast<std::size_t>(GetEnvPositive(name, fallback));
    return std::make_unique<platform::WorkLimit>(executor_, (cap + shards - 1) / shards);
  };
  candles.in_process = part("VORKA_MAX_CANDLES_IN_PROCESS", kDefaultCandlesInProcess, caps.candles);
  moving_averages.in_process =
      part("VORKA_MAX_MAXES_IN_PROCESS", kDefaultMaXsInProcess, caps.maxes);
  tickers.in_process = part("VORKA_MAX_TICKERS_IN_PROCESS", kDefaultTickersInProcess, caps.tickers);
}

void Queues::OpenInboxes() {
  candles.inbox = std::make_unique<Inbox>(executor_, kInboxCapacity);
  moving_averages.inbox = std::make_unique<Inbox>(executor_, kInboxCapacity);
  tickers.inbox = std::make_unique<Inbox>(executor_, kInboxCapacity);
}

}  // namespace core
