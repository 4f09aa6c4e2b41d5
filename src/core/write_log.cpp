#include "core/write_log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/candle.h"
#include "core/core.h"
#include "core/encodable.h"
#include "core/env.h"
#include "core/max.h"
#include "core/record_data.h"
#include "core/rsi.h"
#include "core/service_metrics.h"
#include "core/shards.h"
#include "core/util.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/line_writer.h"
#include "platform/log/log.h"
#include "platform/spawn.h"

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

asio::awaitable<Error> Hand(Core& core, std::string content, std::string tag, std::string id) {
  auto write_log =
      std::make_shared<WriteLog>(WriteLog{std::move(content), std::move(tag), std::move(id)});
  co_await core.WriteLogChan->async_send(boost::system::error_code(), std::move(write_log),
                                         asio::use_awaitable);
  co_return Error();
}

template <typename R>
asio::awaitable<Error> PushRsi(Core& core, R& rsi, std::string tag_base) {
  rsi.Id = HashString(IdInput(rsi));
  std::string body;
  if (Error err = CheckEncodable(rsi); !err.ok()) {
    log::Error("PushToWriteLog json marshal rsi err: ", err);
  } else {
    body = platform::json::Encode(rsi);
  }
  co_return co_await Hand(core, std::move(body), tag_base + rsi.Period, rsi.Id);
}

// How the consumer ships, read from the environment when it starts.
struct Settings {
  std::chrono::milliseconds pace;     // pause after starting each request
  std::chrono::milliseconds timeout;  // of each request
  std::size_t max_waiting;            // records taken and not yet sent
  std::size_t max_in_flight;          // requests started and not yet ended
};

// The bounds hold for the process: each of `shards` threads ships within its part.
Settings ReadSettings(std::size_t shards) {
  const auto part = [shards](std::size_t cap) { return (cap + shards - 1) / shards; };
  Settings s;
  s.pace = std::chrono::milliseconds(GetEnvCount("VORKA_SHIP_PACE_MS", 5, 0, 60'000));
  s.timeout = std::chrono::milliseconds(GetEnvCount("VORKA_SHIP_TIMEOUT_MS", 10'000, 0, 3'600'000));
  s.max_waiting = part(GetEnvCount("VORKA_SHIP_QUEUE_RECORDS", 10'000, 1, 10'000'000));
  s.max_in_flight = part(GetEnvCount("VORKA_SHIP_IN_FLIGHT", 64, 1, 4096));
  return s;
}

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

// Records taken from WriteLogChan and not yet sent, by tag; the tag whose
// oldest record waits longest is sent first.
class Waiting {
 public:
  std::size_t size() const { return size_; }

  void Add(std::shared_ptr<const WriteLog> write_log) {
    auto& records = by_tag_[write_log->Tag];
    if (records.empty()) order_.push_back(write_log->Tag);
    records.push_back(std::move(write_log));
    ++size_;
  }

  // Every waiting record of the next tag, as one shipment whose body is their
  // JSON array; a lone record, or one without a body, goes as it is.
  std::shared_ptr<const WriteLog> Take() {
    const std::string tag = std::move(order_.front());
    order_.pop_front();
    auto it = by_tag_.find(tag);
    auto& records = it->second;
    std::shared_ptr<const WriteLog> first = std::move(records.front());
    records.pop_front();
    --size_;
    if (!first->Content.empty() && Batchable(records)) {
      auto batch = std::make_shared<WriteLog>(WriteLog{"[" + first->Content, tag, first->Id});
      while (Batchable(records) &&
             batch->Content.size() + records.front()->Content.size() + 2 <= kMaxBatchBytes) {
        batch->Content += ',';
        batch->Content += records.front()->Content;
        batch->Id += ' ';
        batch->Id += records.front()->Id;
        records.pop_front();
        --size_;
      }
      batch->Content += ']';
      first = std::move(batch);
    }
    if (records.empty()) {
      by_tag_.erase(it);
    } else {
      order_.push_back(tag);
    }
    return first;
  }

 private:
  // An empty body would make the array invalid: such a record goes alone.
  static bool Batchable(const std::deque<std::shared_ptr<const WriteLog>>& records) {
    return !records.empty() && !records.front()->Content.empty();
  }

  std::unordered_map<std::string, std::deque<std::shared_ptr<const WriteLog>>> by_tag_;
  std::deque<std::string> order_;  // tags with waiting records
  std::size_t size_ = 0;
};

// What the consumer's two halves share: the taker fills `waiting` from
// WriteLogChan, the sender empties it at the pace.
struct Shipping {
  Shipping(asio::any_io_executor ex, Settings s) : settings(s), work(ex), room(ex), slot(ex) {}

  const Settings settings;
  Waiting waiting;
  std::size_t in_flight = 0;
  Signal work;              // records arrived
  Signal room;              // records left the queue
  Signal slot;              // a request ended
  std::uint64_t waits = 0;  // producers that found the queue full
  std::uint64_t reported_waits = 0;
  std::chrono::steady_clock::time_point waits_reported_at;
  bool drops_reported = false;
  std::chrono::steady_clock::time_point drops_reported_at;
};

// At most once a second, so that a backlog shows in the log without filling it.
void ReportWaits(Shipping& shipping, bool episode_over) {
  const auto now = std::chrono::steady_clock::now();
  if (shipping.waits == shipping.reported_waits) return;
  if (!episode_over && now - shipping.waits_reported_at < std::chrono::seconds(1)) return;
  log::Warn("write-log queue full at ", shipping.settings.max_waiting,
            " records: ", shipping.waits - shipping.reported_waits, " producers waited, ",
            shipping.waits, " in all");
  shipping.reported_waits = shipping.waits;
  shipping.waits_reported_at = now;
}

void Print(Shipping& shipping, const std::string& line) {
  platform::LineWriter& out = StandardOutput();
  if (out.Write(line)) return;
  const auto now = std::chrono::steady_clock::now();
  if (shipping.drops_reported && now - shipping.drops_reported_at < std::chrono::seconds(1)) return;
  log::Warn("standard output is not read fast enough: ", out.Dropped(),
            " shipment lines dropped in all");
  shipping.drops_reported = true;
  shipping.drops_reported_at = now;
}

asio::awaitable<void> Send(Core& core, std::shared_ptr<Shipping> shipping,
                           std::shared_ptr<const WriteLog> write_log) {
  // The slot is given back however the request ends, a thrown one included.
  struct SlotBack {
    Shipping& s;
    ~SlotBack() {
      --s.in_flight;
      s.slot.Notify();
    }
  };
  std::optional<SlotBack> slot_back(std::in_place, *shipping);
  const std::string address = GetEnv("BRANO_FluentBitUrl");
  // Recorded for the record only; every task runs on the loop thread, so
  // these plain writes never race.
  core.FluentBitUrl = address;
  core.Env = GetEnv("APP_ENV");
  const std::string target = TagPath(write_log->Tag);
  const std::string url = "http://" + address + target;

  platform::http::Response response;
  Error err;
  if (auto [hp, address_err] = platform::http::ParseHostPort(address); !address_err.ok()) {
    err = Error("invalid collector address: " + address_err.message());
  } else {
    std::tie(response, err) = co_await core.HttpCli->Post(
        hp.text, target, "application/json", write_log->Content, shipping->settings.timeout);
  }
  slot_back.reset();
  ServiceMetrics& metrics = Metrics();
  (err.ok() ? metrics.shipments_sent : metrics.shipments_failed).Add();
  metrics.CollectorRequest(err.ok() ? response.status : 0).Add();

  std::string line = "requested, response: " + Printable(url) + " ";
  line += write_log->Content;
  line += ' ';
  line += err.ok() ? platform::http::OneLine(response) : std::string(log::kNil);
  Print(*shipping, line);
  if (!err.ok()) log::Error(err);
}

// Takes every record offered while the queue has room. Producers that come
// while it is full wait in WriteLogChan; those are taken first once there is
// room again, and counted.
asio::awaitable<void> TakeRecords(Core& core, std::shared_ptr<Shipping> shipping) {
  Shipping& s = *shipping;
  bool was_full = false;
  const auto add = [&](std::shared_ptr<WriteLog> write_log) {
    log::Info("start writelog: ", write_log->Tag, " ", write_log->Id);
    s.waiting.Add(std::move(write_log));
    core.ShipmentsWaiting.Set(s.waiting.size());
    s.work.Notify();
  };
  while (true) {
    if (s.waiting.size() >= s.settings.max_waiting) {
      was_full = true;
      while (s.waiting.size() >= s.settings.max_waiting) co_await s.room.Wait();
    }
    if (was_full) {
      const bool waited = core.WriteLogChan->try_receive(
          [&](boost::system::error_code, std::shared_ptr<WriteLog> write_log) {
            add(std::move(write_log));
          });
      if (waited) {
        ++s.waits;
        ReportWaits(s, false);
        continue;
      }
      was_full = false;
      ReportWaits(s, true);
    }
    add(co_await core.WriteLogChan->async_receive(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<Error> PushToWriteLogChan(Core& core, Candle& candle) {
  const std::string* start = StartText(Elements(candle.Data));
  if (start == nullptr) {
    Error err("candle Data[0] is not text: " + candle.InstID + " " + candle.Period);
    log::Error("PushToWriteLog skipped candle: ", err);
    co_return err;
  }
  candle.Id = HashString(candle.InstID + candle.Period + *start);
  auto [ncd, struct_err] = ToStruct(candle, core);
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
  co_return co_await Hand(core, std::move(body), "gorvane.log.candle." + candle.Period, candle.Id);
}

asio::awaitable<Error> PushToWriteLogChan(Core& core, MaX& max) {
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
  co_return co_await Hand(core, std::move(body), "gorvane.log.maX." + max.Period, max.Id);
}

asio::awaitable<Error> PushToWriteLogChan(Core& core, Rsi& rsi) {
  co_return co_await PushRsi(core, rsi, "gorvane.log.rsi.");
}

asio::awaitable<Error> PushToWriteLogChan(Core& core, StockRsi& rsi) {
  co_return co_await PushRsi(core, rsi, "gorvane.log.stockRsi.");
}

bool FlushShipmentLines(std::chrono::steady_clock::time_point deadline) {
  return StandardOutput().FlushUntil(deadline);
}

asio::awaitable<void> WriteLogProcess(Core& core) {
  auto shipping = std::make_shared<Shipping>(
      core.Executor, ReadSettings(core.AllShards ? core.AllShards->workers() : 1));
  Shipping& s = *shipping;
  platform::SpawnLoop(core.Executor, TakeRecords(core, shipping));
  asio::steady_timer pause(core.Executor);
  while (true) {
    while (s.waiting.size() == 0) co_await s.work.Wait();
    while (s.in_flight >= s.settings.max_in_flight) co_await s.slot.Wait();
    // The pace bounds the requests, not the records: whatever waits meanwhile
    // goes in the next requests, one per tag. It holds for all threads.
    if (const auto start = core.ShippingPace->Claim(s.settings.pace);
        start > ShipPace::Clock::now()) {
      pause.expires_at(start);
      co_await pause.async_wait(asio::use_awaitable);
    }
    auto write_log = s.waiting.Take();
    core.ShipmentsWaiting.Set(s.waiting.size());
    s.room.Notify();
    ++s.in_flight;
    platform::Spawn(core.Executor, Send(core, shipping, std::move(write_log)));
  }
}

}  // namespace core
