#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"

namespace core {

struct Shipping;
struct Candle;
struct MaX;
struct Rsi;
struct StockRsi;

// One shipment to the log collector.
struct WriteLog {
  std::string Content;  // the request body: the record's JSON, empty when it could not be encoded
  std::string Tag;      // the collector tag, also the URL path
  std::string Id;       // the record's identity, for the log line only
  std::size_t Records = 1;  // records the body carries: more than one for a JSON array
};

// Each producer gives the record its identity (written to its Id), encodes it
// and offers the shipment to its thread's queue (Shipping::queue), returning
// without suspending: shipping never holds up the producer. While the queue is
// full the shipment is dropped and counted (see WriteLogProcess). Either way
// it counts as offered for Shipping::silence.

// Tag "gorvane.log.candle.{Period}", identity of InstID+Period+Data[0], body the
// ToStruct copy. A candle without a text Data[0] or a typed copy is logged and
// not shipped: that error is returned.
boost::asio::awaitable<platform::Error> PushToWriteLogChan(Shipping& shipping, Candle& candle);
// Tag "gorvane.log.maX.{Period}", identity of "{InstID}|{Period}|{Ts}".
boost::asio::awaitable<platform::Error> PushToWriteLogChan(Shipping& shipping, MaX& max);
// Tags "gorvane.log.rsi.{Period}" and "gorvane.log.stockRsi.{Period}", identity
// of IdInput (records/rsi.h). A value that is not finite ships an empty body.
boost::asio::awaitable<platform::Error> PushToWriteLogChan(Shipping& shipping, Rsi& rsi);
boost::asio::awaitable<platform::Error> PushToWriteLogChan(Shipping& shipping, StockRsi& rsi);

// The bound of one thread's shipping queue: its part of
// VORKA_SHIP_QUEUE_RECORDS (10 000) when `shards` threads ship.
std::size_t ShipQueueBound(std::size_t shards);
// The same for requests in flight: its part of VORKA_SHIP_IN_FLIGHT (64).
std::size_t ShipInFlightBound(std::size_t shards);

// Ships the records of Shipping::queue, which holds at most ShipQueueBound;
// what is offered beyond is dropped and logged in summary, per tag, every
// 10 s ("shipping queue full at ..."). Starts one POST to
// "{BRANO_FluentBitUrl}/{tag}" (http:// unless the address says https://)
// every VORKA_SHIP_PACE_MS (5 ms) at most,
// carrying every waiting record of the tag waiting longest: alone as it is, or
// several as a JSON array. At most VORKA_SHIP_IN_FLIGHT (64) requests run at
// once, each bounded by VORKA_SHIP_TIMEOUT_MS (10 s). Each prints
// "requested, response: ..." on standard output. Never returns.
boost::asio::awaitable<void> WriteLogProcess(Shipping& shipping);

// Waits until the "requested, response:" lines printed so far are written, or
// until `deadline`: false when some were still unwritten then.
bool FlushShipmentLines(std::chrono::steady_clock::time_point deadline);

}  // namespace core
