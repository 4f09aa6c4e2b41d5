#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "settings/config.h"

namespace core {
struct Core;
}

namespace modules {

// What the messages of one upstream channel are, decided from its base name.
enum class ChannelKind {
  Candle,
  MovingAverage,
  Ticker,
  CurrencyPositions,
  SeriesInfo,
  Orders,
  None
};

ChannelKind KindOfChannel(std::string_view base_name);

// The name actually subscribed: the base name, plus "-demoEnv" when APP_ENV contains it.
std::string SubscribedChannelName(std::string_view base_name);

// Subscribes to one upstream channel and for ever turns each message into a
// record on the matching work queue. Stops the process with a non-zero status
// when the subscription cannot be set up.
boost::asio::awaitable<void> LoopSubscribe(core::Core& core, std::string base_name,
                                           core::RedisConfig upstream);

// Starts the loops that take what other shards' subscriptions route to
// `core`, when it is one of several shards.
void TakeInboxes(core::Core& core);

}  // namespace modules
