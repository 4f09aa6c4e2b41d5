#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"

namespace core {

struct Core;
struct Candle;
struct MaX;
struct Rsi;
struct StockRsi;

// One shipment to the log collector.
struct WriteLog {
  std::string Content;  // the request body: the record's JSON, empty when it could not be encoded
  std::string Tag;      // the collector tag, also the URL path
  std::string Id;       // the record's identity, for the log line only
};

// Each producer gives the record its identity (written to its Id), encodes it
// and returns once WriteLogChan took the shipment. The record is only touched
// before the first suspension, so it need not outlive the hand-over.

// Tag "gorvane.log.candle.{Period}", identity of InstID+Period+Data[0], body the
// ToStruct copy. A candle without a text Data[0] or a typed copy is logged and
// not shipped: that error is returned.
boost::asio::awaitable<platform::Error> PushToWriteLogChan(Core& core, Candle& candle);
// Tag "gorvane.log.maX.{Period}", identity of "{InstID}|{Period}|{Ts}".
boost::asio::awaitable<platform::Error> PushToWriteLogChan(Core& core, MaX& max);
// Tags "gorvane.log.rsi.{Period}" and "gorvane.log.stockRsi.{Period}", identity
// of IdInput (core/rsi.h). A value that is not finite ships an empty body.
boost::asio::awaitable<platform::Error> PushToWriteLogChan(Core& core, Rsi& rsi);
boost::asio::awaitable<platform::Error> PushToWriteLogChan(Core& core, StockRsi& rsi);

// Takes one shipment at a time from WriteLogChan, at most one every 5 ms, and
// starts its sending task. Never returns.
boost::asio::awaitable<void> WriteLogProcess(Core& core);

// Starts the task that POSTs the shipment to "http://{BRANO_FluentBitUrl}/{tag}"
// and prints "requested, response: ..." on standard output; returns at once.
void Process(Core& core, std::shared_ptr<const WriteLog> write_log);

}  // namespace core
