#include "intake/subscribe.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "metrics/service_metrics.h"
#include "platform/json/json.h"
#include "platform/json/peek_member.h"
#include "platform/log/log.h"
#include "platform/parse_number.h"
#include "platform/redis/subscriber.h"
#include "platform/spawn.h"
#include "records/candle.h"
#include "records/max.h"
#include "records/ticker.h"
#include "runtime/core.h"
#include "runtime/shards.h"
#include "settings/env.h"
#include "utils/func_name.h"

namespace modules {
namespace {

namespace asio = boost::asio;
namespace log = platform::log;
namespace json = platform::json;

// Exit status when an upstream subscription cannot be set up.
constexpr int kSubscribeFailedStatus = 1;

// Upstream records are a few hundred bytes; a payload far beyond that would be
// logged and stored whole, over and over. "VORKA_MAX_PAYLOAD_BYTES" changes it.
constexpr auto kDefaultMaxPayloadBytes =
    static_cast<std::int64_t>(platform::redis::kDefaultMaxPayload);

// Messages the subscription takes from its backlog before it hands them over.
constexpr std::size_t kMessagesPerTurn = 256;

// The backlog's settings stay within what one process can sensibly hold.
constexpr std::uint64_t kMaxBacklogMessages = 100'000'000;
constexpr std::uint64_t kMinBacklogBytes = 1 << 20;
constexpr std::uint64_t kMaxBacklogBytes = std::uint64_t{64} << 30;

std::size_t MaxPayloadBytes() {
  const std::string text = core::GetEnv("VORKA_MAX_PAYLOAD_BYTES");
  if (text.empty()) return kDefaultMaxPayloadBytes;
  auto [bytes, err] = platform::ParseInt64(text);
  if (!err.ok() || bytes <= 0) {
    log::Warn("VORKA_MAX_PAYLOAD_BYTES is not a positive number of bytes: ", text, "; using ",
              kDefaultMaxPayloadBytes);
    return kDefaultMaxPayloadBytes;
  }
  return static_cast<std::size_t>(bytes);
}

// Stops taking from the subscription until `limit` has room. The subscriber
// reads on meanwhile, into its bounded backlog, so that the upstream store
// never cuts the subscription for our sake.
asio::awaitable<void> WaitForRoom(platform::WorkLimit* limit, std::string_view records,
                                  std::string_view subscription) {
  if (!limit || limit->HasRoom()) co_return;
  log::Warn(records, " in process at the cap of ", limit->cap(), ": the ", subscription,
            " subscription waits");
  co_await limit->WaitForRoom();
  log::Info(records, " in process below the cap: the ", subscription, " subscription reads again");
}

// The subscription's state for the metrics: connections made and lost,
// whether it is subscribed now, and messages dropped at its full backlog.
void RegisterSubscriptionReadouts(const std::shared_ptr<platform::redis::Subscriber>& subscriber,
                                  const std::string& channel) {
  auto& r = platform::metrics::Default();
  std::weak_ptr<platform::redis::Subscriber> weak = subscriber;
  const platform::metrics::Labels labels{{"store", "upstream"}, {"channel", channel}};
  r.AddCounterFunction("vorka_store_connections_total",
                       "Connections made to a store (the first one included).", labels, [weak] {
                         auto s = weak.lock();
                         return s ? static_cast<std::int64_t>(s->subscriptions()) : 0;
                       });
  r.AddCounterFunction("vorka_subscriptions_lost_total",
                       "Upstream subscriptions lost after they were made.", {{"channel", channel}},
                       [weak] {
                         auto s = weak.lock();
                         return s ? static_cast<std::int64_t>(s->losses()) : 0;
                       });
  r.AddCounterFunction("vorka_messages_dropped_total",
                       "Upstream messages read and dropped because the subscription's backlog "
                       "was full, or left in it at the stop.",
                       {{"channel", channel}}, [weak] {
                         auto s = weak.lock();
                         return s ? static_cast<std::int64_t>(s->dropped()) : 0;
                       });
  r.AddGaugeFunction("vorka_subscription_up", "1 while the upstream channel is subscribed.",
                     {{"channel", channel}}, [weak] {
                       auto s = weak.lock();
                       return std::int64_t{s && s->subscriptions() > s->losses()};
                     });
}

// Hands `item` to its lane's queue in the shard that handles it, once the
// shard's records of this kind in process are below their cap.
template <typename T>
asio::awaitable<void> Deliver(core::Lane<T>& lane, std::shared_ptr<T> item) {
  co_await WaitForRoom(lane.in_process.get(), lane.records, lane.subscription);
  co_await lane.queue->async_send(boost::system::error_code{}, std::move(item),
                                  asio::use_awaitable);
}

// Decodes one payload and hands the record on, in the shard of its instrument.
asio::awaitable<void> HandleMessage(core::Core& core, ChannelKind kind, std::string_view base_name,
                                    const std::string& payload) {
  if (kind == ChannelKind::None) log::Warn("channelname not match", base_name);
  log::Debug("msg.Payload: ", payload);
  switch (kind) {
    case ChannelKind::Candle: {
      auto candle = std::make_shared<core::Candle>();
      (void)json::Decode(payload, *candle);  // a partial candle is left to the filter
      if (!core::Filter(*candle, *core.Cfg)) break;
      co_await Deliver(core.queues().candles, std::move(candle));
      break;
    }
    case ChannelKind::MovingAverage: {
      auto max = std::make_shared<core::MaX>();
      (void)json::Decode(payload, *max);
      max->Data = std::vector<json::Value>{json::Value(max->Ts), json::Value(max->AvgVal)};
      co_await Deliver(core.queues().moving_averages, std::move(max));
      break;
    }
    case ChannelKind::Ticker: {
      auto ticker = std::make_shared<core::TickerInfo>();
      if (auto err = json::Decode(payload, *ticker); !err.ok()) {
        log::Warn("tickerInfo payload unmarshal err: ", err, payload);
        core::Metrics().payloads_undecodable.Add();
      }
      co_await Deliver(core.queues().tickers, std::move(ticker));
      break;
    }
    case ChannelKind::CurrencyPositions:
    case ChannelKind::SeriesInfo:
    case ChannelKind::Orders:
    case ChannelKind::None:
      break;
  }
}

// The inbox of `core` that payloads of `kind` are routed to; none for kinds
// that carry no instrument.
core::Inbox* InboxOf(core::Core& core, ChannelKind kind) {
  switch (kind) {
    case ChannelKind::Candle:
      return core.CandleInbox.get();
    case ChannelKind::MovingAverage:
      return core.MaXInbox.get();
    case ChannelKind::Ticker:
      return core.TickerInbox.get();
    default:
      return nullptr;
  }
}

// The instrument a payload is for. Read straight from the text where the
// "instID" member is plainly there once, with no escapes; else (rarely) by
// decoding the record, as its shard will.
std::string InstIdOf(ChannelKind kind, const std::string& payload) {
  if (auto id = json::PeekTextMember(payload, "instID")) return std::string(*id);
  switch (kind) {
    case ChannelKind::Candle: {
      core::Candle candle;
      (void)json::Decode(payload, candle);
      return candle.InstID;
    }
    case ChannelKind::MovingAverage: {
      core::MaX max;
      (void)json::Decode(payload, max);
      return max.InstID;
    }
    default: {
      core::TickerInfo ticker;
      (void)json::Decode(payload, ticker);
      return ticker.InstID;
    }
  }
}

// Payloads read for other shards and not yet handed over, by shard.
using Pending = std::vector<std::vector<std::string>>;

// Hands `payloads` to the inbox of `target` in one go, waiting while it is full.
asio::awaitable<void> HandOver(core::Core& target, ChannelKind kind,
                               std::vector<std::string>& payloads) {
  if (payloads.empty()) co_return;
  target.InInboxes.fetch_add(payloads.size(), std::memory_order_relaxed);
  co_await InboxOf(target, kind)
      ->async_send(boost::system::error_code{}, std::exchange(payloads, {}), asio::use_awaitable);
}

// Handles one payload in the shard of its instrument: here, or in `pending`
// for that shard's next hand-over (at once when kInboxBatch are waiting).
// Payloads of instruments another instance takes ("VORKA_SHARD") are dropped.
asio::awaitable<void> Route(core::Core& core, ChannelKind kind, std::string_view base_name,
                            std::string payload, Pending& pending) {
  const core::Shards* shards = core.AllShards;
  if (shards && InboxOf(core, kind)) {
    const std::string inst_id = InstIdOf(kind, payload);
    if (!shards->Takes(inst_id)) {
      core::Metrics().records_other_instance.Add();
      co_return;
    }
    const std::size_t target = shards->map().ThreadOf(inst_id);
    if (&(*shards)[target] != &core) {
      pending[target].push_back(std::move(payload));
      if (pending[target].size() >= core::kInboxBatch) {
        co_await HandOver((*shards)[target], kind, pending[target]);
      }
      co_return;
    }
  }
  co_await HandleMessage(core, kind, base_name, payload);
}

// Handles the payloads of `kind` routed to `core` from the first shard, in
// order, every hand-over waiting in the inbox before the loop waits again.
asio::awaitable<void> TakeInbox(core::Core& core, ChannelKind kind) {
  core::Inbox& inbox = *InboxOf(core, kind);
  while (true) {
    std::vector<std::string> payloads = co_await inbox.async_receive(asio::use_awaitable);
    for (const std::string& payload : payloads) {
      co_await HandleMessage(core, kind, {}, payload);
      core.InInboxes.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace

void TakeInboxes(core::Core& core) {
  if (!core.CandleInbox) return;
  for (ChannelKind kind : {ChannelKind::Candle, ChannelKind::MovingAverage, ChannelKind::Ticker}) {
    platform::SpawnLoop(core.Executor, TakeInbox(core, kind));
  }
}

ChannelKind KindOfChannel(std::string_view base_name) {
  const auto contains = [&](std::string_view part) {
    return base_name.find(part) != std::string_view::npos;
  };
  if (contains("allCandle")) return ChannelKind::Candle;
  if (contains("allMaxes")) return ChannelKind::MovingAverage;
  if (contains("ticker")) return ChannelKind::Ticker;
  if (contains("ccyPositions")) return ChannelKind::CurrencyPositions;
  if (contains("allSeriesInfo")) return ChannelKind::SeriesInfo;
  if (contains("private|order")) return ChannelKind::Orders;
  return ChannelKind::None;
}

std::string SubscribedChannelName(std::string_view base_name) {
  std::string name(base_name);
  if (core::GetEnv("APP_ENV").find("demoEnv") != std::string::npos) name += "-demoEnv";
  return name;
}

asio::awaitable<void> LoopSubscribe(core::Core& core, std::string base_name,
                                    core::RedisConfig upstream) {
  const std::string func_name = utils::GetFuncName();
  // The PING of the client check logs an unreachable store before the subscription fails.
  (void)co_await core.GetRedisCliFromConf(upstream);
  platform::redis::Options options;
  options.address = upstream.Url;
  options.username = upstream.Username;
  options.password = upstream.Password;
  options.database = upstream.Index;
  options.tls = upstream.TlsContext;
  if (core.Stopping) co_return;
  // A larger payload is not even held: the subscriber hands on its size and head.
  const std::size_t max_payload = MaxPayloadBytes();
  options.max_payload = max_payload;
  // What the subscriber holds while the records in process are at their cap.
  options.backlog_messages =
      core::GetEnvCount("VORKA_SUBSCRIPTION_BACKLOG_MESSAGES",
                        platform::redis::kDefaultBacklogMessages, 1, kMaxBacklogMessages);
  options.backlog_bytes =
      core::GetEnvCount("VORKA_SUBSCRIPTION_BACKLOG_BYTES", platform::redis::kDefaultBacklogBytes,
                        kMinBacklogBytes, kMaxBacklogBytes);
  auto subscriber = platform::redis::Subscriber::Create(core.Executor, std::move(options));
  core.Subscribers.push_back(subscriber);

  const std::string channel = SubscribedChannelName(base_name);
  log::Info("loopSubscribe: ", channel);
  if (auto err = co_await subscriber->Subscribe(channel); !err.ok()) {
    if (core.Stopping) co_return;  // ended by the stop while it was being set up
    log::Error(func_name, " ", err, " (", core::StoreIdentity(upstream), ")");
    log::FlushBeforeExit();
    std::exit(kSubscribeFailedStatus);
  }

  const ChannelKind kind = KindOfChannel(base_name);
  RegisterSubscriptionReadouts(subscriber, channel);
  platform::metrics::Counter& received = core::MessagesReceived(channel);
  Pending pending(core.AllShards ? core.AllShards->size() : 0);
  while (auto first = co_await subscriber->Next()) {
    // Everything the subscriber holds now, up to a bound, then one hand-over
    // per shard: a shard wakes once for what one read brought it.
    std::optional<platform::redis::Message> message = std::move(first);
    for (std::size_t taken = 1; message;
         message = taken++ < kMessagesPerTurn ? subscriber->TryNext() : std::nullopt) {
      received.Add();
      if (message->payload.empty()) continue;
      if (message->refused) {
        core::Metrics().payloads_too_large.Add();
        log::Warn("payload refused, larger than ", max_payload, " bytes: channel ",
                  message->channel, " size ", message->size, " start ", message->payload);
        continue;
      }
      co_await Route(core, kind, base_name, std::move(message->payload), pending);
    }
    for (std::size_t i = 0; i < pending.size(); ++i) {
      co_await HandOver((*core.AllShards)[i], kind, pending[i]);
    }
  }
}

}  // namespace modules
