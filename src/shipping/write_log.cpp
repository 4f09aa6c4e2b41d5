#include "shipping/write_log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics/service_metrics.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/line_writer.h"
#include "platform/log/log.h"
#include "platform/spawn.h"
#include "records/candle.h"
#include "records/encodable.h"
#include "records/max.h"
#include "records/record_data.h"
#include "records/rsi.h"
#include "records/util.h"
#include "settings/env.h"
#include "shipping/ship_queue.h"
#include "shipping/shipping.h"

namespace core {
namespace {

namespace asio = boost::asio;
namespace log = platform::log;
using platform::Error;

constexpr char kHex[] = "0123456789ABCDEF";

void AppendPercent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// RFC 3986 unreserved and sub-delims: safe inside one path segment as they are.
bool IsSegmentSafe(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
      c == '.' || c == '_' || c == '~')
    return true;
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// "/" and the tag as one path segment: a period carrying '/', '?', '%' or line
// breaks can neither leave the tag's segment nor reach the request line.
std::string TagPath(std::string_view tag) {
  std::string out = "/";
  for (const char ch : tag) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsSegmentSafe(c)) {
      out += ch;
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

// The URL as printed: an address that was refused may hold anything, but the
// output line must stay one line.
std::string Printable(std::string_view url) {
  std::string out;
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c >= 0x7f) {
      AppendPercent(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

// Queues the shipment, or drops it when the queue is full: never waits.
void Hand(Shipping& shipping, std::string content, std::string tag, std::string id) {
  auto write_log =
      std::make_shared<WriteLog>(WriteLog{std::move(content), std::move(tag), std::move(id)});
  shipping.silence->Offered(CollectorSilence::Clock::now());
  if (!shipping.queue->Offer(write_log)) return;
  log::Debug("start writelog: ", write_log->Tag, " ", write_log->Id);
  shipping.waiting.Set(shipping.queue->size());
}

template <typename R>
asio::awaitable<Error> PushRsi(Shipping& shipping, R& rsi, std::string tag_base) {
  rsi.Id = HashString(IdInput(rsi));
  std::string body;
  if (Error err = CheckEncodable(rsi); !err.ok()) {
    log::Error("PushToWriteLog json marshal rsi err: ", err);
  } else {
    body = platform::json::Encode(rsi);
  }
  Hand(shipping, std::move(body), tag_base + rsi.Period, rsi.Id);
  co_return Error();
}

// How the consumer ships, read from the environment when it starts.
struct Settings {
  std::chrono::milliseconds pace;     // pause after starting each request
  std::chrono::milliseconds timeout;  // of each request
  std::size_t max_in_flight;          // requests started and not yet ended
};

// A bound that holds for the process: each of `shards` threads ships within its part.
std::size_t Part(std::size_t cap, std::size_t shards) { return (cap + shards - 1) / shards; }

Settings ReadSettings(std::size_t shards) {
  Settings s;
  s.pace = std::chrono::milliseconds(GetEnvCount("VORKA_SHIP_PACE_MS", 5, 0, 60'000));
  s.timeout = std::chrono::milliseconds(GetEnvCount("VORKA_SHIP_TIMEOUT_MS", 10'000, 0, 3'600'000));
  s.max_in_flight = ShipInFlightBound(shards);
  return s;
}

// How often the records dropped at a full queue are summed up in the log.
constexpr std::chrono::seconds kDropReportInterval{10};

// The shipping line's writer. A standard output that is not read fills its
// pipe; the loop thread must not wait for it, so lines past the buffer are
// dropped and counted instead.
platform::LineWriter& StandardOutput() {
  // Never destroyed: at exit its thread may be stuck on a reader who stopped.
  static auto* out = new platform::LineWriter(
      STDOUT_FILENO, GetEnvCount("VORKA_STDOUT_BUFFER_BYTES", 4u << 20, 4096, 1u << 30));
  return *out;
}

// Wakes the tasks that wait for a state change; they check their condition
// again. All on one loop thread, so no wake-up falls between check and wait.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> Wait() { co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// A request carries at most this much (a lone record may be larger): below the
// collector's default input buffer of 4 MB.
constexpr std::size_t kMaxBatchBytes = 1u << 20;

// What the sender and its requests share.
struct Sender {
  Sender(asio::any_io_executor ex, Settings s) : settings(s), slot(ex) {}

  const Settings settings;
  std::size_t in_flight = 0;
  Signal slot;  // a request ended
  bool drops_reported = false;
  std::chrono::steady_clock::time_point drops_reported_at;
};

// One line per tag and interval, so that a collector that does not keep up
// shows in the log without filling it.
asio::awaitable<void> ReportDrops(ShipQueue& queue, asio::any_io_executor ex) {
  asio::steady_timer interval(ex);
  while (true) {
    interval.expires_after(kDropReportInterval);
    co_await interval.async_wait(asio::use_awaitable);
    for (const ShipQueue::Drops& drops : queue.TakeDrops()) {
      log::Warn("shipping queue full at ", queue.bound(), " records: ", drops.recent,
                " records of ", drops.tag, " dropped in the last ", kDropReportInterval.count(),
                " s, ", drops.total, " in all");
    }
  }
}

void Print(Sender& sender, const std::string& line) {
  platform::LineWriter& out = StandardOutput();
  if (out.Write(line)) return;
  const auto now = std::chrono::steady_clock::now();
  if (sender.drops_reported && now - sender.drops_reported_at < std::chrono::seconds(1)) return;
  log::Warn("standard output is not read fast enough: ", out.Dropped(),
            " shipment lines dropped in all");
  sender.drops_reported = true;
  sender.drops_reported_at = now;
}

asio::awaitable<void> Send(Shipping& shipping, std::shared_ptr<Sender> sender,
                           std::shared_ptr<const WriteLog> write_log) {
  // The slot is given back however the request ends, a thrown one included.
  struct SlotBack {
    Sender& s;
    ~SlotBack() {
      --s.in_flight;
      s.slot.Notify();
    }
  };
  std::optional<SlotBack> slot_back(std::in_place, *sender);
  const std::string address = GetEnv("BRANO_FluentBitUrl");
  // Recorded for the record only; every task runs on the loop thread, so
  // these plain writes never race.
  shipping.collector_url = address;
  shipping.env = GetEnv("APP_ENV");
  const std::string target = TagPath(write_log->Tag);
  // As it was given; a bare host:port is an http one.
  const bool has_scheme = address.find("://") != std::string::npos;
  const std::string url = (has_scheme ? "" : "http://") + address + target;

  platform::http::Response response;
  Error err;
  if (auto [origin, address_err] = platform::http::ParseOrigin(address); !address_err.ok()) {
    err = Error("invalid collector address: " + address_err.message());
  } else {
    std::tie(response, err) = co_await shipping.client->Post(
        origin.text, target, "application/json", write_log->Content, sender->settings.timeout);
  }
  slot_back.reset();
  if (err.ok()) shipping.silence->Answered();
  ServiceMetrics& metrics = Metrics();
  (err.ok() ? metrics.shipments_sent : metrics.shipments_failed).Add();
  metrics.CollectorRequest(err.ok() ? response.status : 0).Add();
  const bool shipped = err.ok() && response.status >= 200 && response.status < 300;
  (shipped ? metrics.records_shipped : metrics.records_lost).Add(write_log->Records);

  std::string line = "requested, response: " + Printable(url) + " ";
  line += write_log->Content;
  line += ' ';
  line += err.ok() ? platform::http::OneLine(response) : std::string(log::kNil);
  Print(*sender, line);
  if (!err.ok()) log::Error(err);
}

}  // namespace

asio::awaitable<Error> PushToWriteLogChan(Shipping& shipping, Candle& candle) {
  const std::string* start = StartText(Elements(candle.Data));
  if (start == nullptr) {
    Error err("candle Data[0] is not text: " + candle.InstID + " " + candle.Period);
    log::Error("PushToWriteLog skipped candle: ", err);
    co_return err;
  }
  candle.Id = HashString(candle.InstID + candle.Period + *start);
  auto [ncd, struct_err] = ToStruct(candle);
  if (!struct_err.ok()) {
    // ToStruct has logged why; the candle cannot be shipped in its typed form.
    log::Error("PushToWriteLog skipped candle: ", struct_err);
    co_return struct_err;
  }
  log::Debug("ncd: ", ncd);
  std::string body;
  if (Error err = CheckEncodable(*ncd); !err.ok()) {
    log::Error("PushToWriteLog json marshal candle err: ", err);
  } else {
    body = platform::json::Encode(*ncd);
  }
  Hand(shipping, std::move(body), "gorvane.log.candle." + candle.Period, candle.Id);
  co_return Error();
}

asio::awaitable<Error> PushToWriteLogChan(Shipping& shipping, MaX& max) {
  char ts[32];
  std::snprintf(ts, sizeof ts, "%.0f", static_cast<double>(max.Ts));
  const std::string did =
      max.InstID + "|" + max.Period + "|" + ts + "|" + std::to_string(max.Count);
  log::Debug("did of max:", did);
  max.Id = HashString(did);
  std::string body;
  if (Error err = CheckEncodable(max); !err.ok()) {
    // An empty body reaches the collector as a 400; say why here.
    log::Error("PushToWriteLog json marshal max err: ", err);
  } else {
    body = platform::json::Encode(max);
  }
  Hand(shipping, std::move(body), "gorvane.log.maX." + max.Period, max.Id);
  co_return Error();
}

asio::awaitable<Error> PushToWriteLogChan(Shipping& shipping, Rsi& rsi) {
  co_return co_await PushRsi(shipping, rsi, "gorvane.log.rsi.");
}

asio::awaitable<Error> PushToWriteLogChan(Shipping& shipping, StockRsi& rsi) {
  co_return co_await PushRsi(shipping, rsi, "gorvane.log.stockRsi.");
}

std::size_t ShipQueueBound(std::size_t shards) {
  return Part(GetEnvCount("VORKA_SHIP_QUEUE_RECORDS", 10'000, 1, 10'000'000), shards);
}

std::size_t ShipInFlightBound(std::size_t shards) {
  return Part(GetEnvCount("VORKA_SHIP_IN_FLIGHT", 64, 1, 4096), shards);
}

bool FlushShipmentLines(std::chrono::steady_clock::time_point deadline) {
  return StandardOutput().FlushUntil(deadline);
}

asio::awaitable<void> WriteLogProcess(Shipping& shipping) {
  const asio::any_io_executor& ex = shipping.executor;
  auto sender = std::make_shared<Sender>(ex, ReadSettings(shipping.threads));
  Sender& s = *sender;
  // Made now, so that its setting is read, and a bad one warned of, at start-up.
  (void)StandardOutput();
  ShipQueue& queue = *shipping.queue;
  platform::SpawnLoop(ex, ReportDrops(queue, ex));
  asio::steady_timer pause(ex);
  while (true) {
    co_await queue.WaitForRecords();
    while (s.in_flight >= s.settings.max_in_flight) co_await s.slot.Wait();
    // The pace bounds the requests, not the records: whatever waits meanwhile
    // goes in the next requests, one per tag. It holds for all threads.
    if (const auto start = shipping.pace->Claim(s.settings.pace); start > ShipPace::Clock::now()) {
      pause.expires_at(start);
      co_await pause.async_wait(asio::use_awaitable);
    }
    auto write_log = queue.Take(kMaxBatchBytes);
    shipping.waiting.Set(queue.size());
    ++s.in_flight;
    platform::Spawn(ex, Send(shipping, sender, std::move(write_log)));
  }
}

}  // namespace core
