// vorka-loadgen: publishes one-minute candles (and optionally tickers) for many
// instruments at a steady total rate on the upstream channels, then, given the
// local store, reads every candle back and reports how many were stored, how
// fast, and the publish-to-stored latency taken from each candle's "lastUpdate".
//
// Each connection is a thread with a blocking hiredis context: a pipelined batch
// of PUBLISHes goes out about every millisecond and its replies are read before
// the next one, which keeps the pacing simple and the batch small.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <hiredis/hiredis.h>
#include <boost/json/parser.hpp>

#include "flag_value.h"
#include "instrument_name.h"
#include "loadgen_stats.h"
#include "platform/parse_number.h"
#include "platform/redis/hash_slot.h"
#include "platform/redis/options.h"
#include "platform/time/time.h"
#include "redis_context.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::size_t kMaxBatch = 4096;  // bounds one catch-up batch after a stall
constexpr std::size_t kMgetKeys = 500;   // keys per MGET
// Up to 16 * 500 = 8000 keys are asked for ahead of the replies.
constexpr std::size_t kMgetInFlight = 16;

const char kUsage[] =
    "usage: vorka-loadgen [flags]\n"
    "  --upstream host:port       where to publish (127.0.0.1:6379)\n"
    "  --channel-suffix text      appended to the channel names (e.g. -demoEnv)\n"
    "  --rate n                   candles per second, all instruments together (20000)\n"
    "  --seconds n                how long to publish (10)\n"
    "  --instruments n            instruments BENCH-0001-USDT ... (100)\n"
    "  --live                     a live feed: every candle's ts is the minute it is\n"
    "                             published in, so each publish updates its instrument's\n"
    "                             forming candle (default: each publish is the next minute)\n"
    "  --tickers-per-second n     tickers on tickerInfo|publish as well (0)\n"
    "  --connections n            publishing connections, 1 to 4 (2)\n"
    "  --base-ts ms               ts of each instrument's first candle (default: the\n"
    "                             last candle falls in the current minute)\n"
    "  --local host:port[,...]    read the candles back from this store afterwards; several:\n"
    "                             the primaries of a Redis Cluster (every one of them)\n"
    "  --settle n                 seconds the store's key count must hold still (3)\n"
    "  --settle-timeout n         give up waiting after this many seconds (300)\n"
    "  --report file              also write the results as key=value lines\n"
    "  --shipments file           a collector log of \"received_ns target body\" lines: once\n"
    "                             it holds still for --settle seconds, report the records\n"
    "                             received and the latency from each candle's newest\n"
    "                             publish to the newest one-minute record made of it\n";

// The defaults here are repeated by hand in kUsage, so change both together. An empty `local`,
// `report` or `shipments` switches that step of main off.
struct Flags {
  std::string upstream = "127.0.0.1:6379";
  std::string suffix;
  double rate = 20000;
  double seconds = 10;
  std::int64_t instruments = 100;
  bool live = false;
  double tickers_per_second = 0;
  std::int64_t connections = 2;
  // Negative means not given, and main then works the base out from the clock; the flag itself
  // accepts 0 and up.
  std::int64_t base_ts = -1;
  std::string local;
  double settle = 3;
  double settle_timeout = 300;
  std::string report;
  std::string shipments;
};

// Returns false after printing the reason, and main then exits with 2. A flag given twice keeps
// its last value.
bool ParseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (name == "-h" || name == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    // The one flag without a value.
    if (name == "--live") {
      f.live = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "missing value for " << name << "\n";
      return false;
    }
    // Takes the next argument as the value and steps over it, so the loop resumes at the following
    // flag.
    std::string_view value = argv[++i];
    auto number = [&](double& out, double min) { return tools::NumberFlag(name, value, min, out); };
    auto integer = [&](std::int64_t& out, std::int64_t min, std::int64_t max) {
      return tools::IntegerFlag(name, value, min, max, out);
    };
    bool ok = true;
    if (name == "--upstream") {
      f.upstream = value;
    } else if (name == "--channel-suffix") {
      f.suffix = value;
    } else if (name == "--rate") {
      ok = number(f.rate, 1);
    } else if (name == "--seconds") {
      ok = number(f.seconds, 0.001);
    } else if (name == "--instruments") {
      ok = integer(f.instruments, 1, 1'000'000);
    } else if (name == "--tickers-per-second") {
      ok = number(f.tickers_per_second, 0);
    } else if (name == "--connections") {
      ok = integer(f.connections, 1, 4);
    } else if (name == "--base-ts") {
      // The upper bound leaves room above the base for the minutes that TsOf adds.
      ok = integer(f.base_ts, 0, INT64_MAX / 2);
    } else if (name == "--local") {
      f.local = value;
    } else if (name == "--settle") {
      ok = number(f.settle, 0);
    } else if (name == "--settle-timeout") {
      ok = number(f.settle_timeout, 0);
    } else if (name == "--report") {
      f.report = value;
    } else if (name == "--shipments") {
      f.shipments = value;
    } else {
      std::cerr << "unknown flag " << name << "\n" << kUsage;
      return false;
    }
    if (!ok) return false;
  }
  return true;
}

using tools::Connect;
using tools::Context;
using tools::InstrumentName;
using tools::Read;
using tools::Reply;

// Wall-clock time, because these stamps are compared with times written by other processes. Pacing
// uses the steady Clock instead, which a clock adjustment cannot move.
std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The read-back looks for exactly this key, for example candle1m|BENCH-0001-USDT|ts:60000, so it
// has to match what the store holds.
std::string CandleKey(const std::string& inst, std::int64_t ts) {
  return "candle1m|" + inst + "|ts:" + std::to_string(ts);
}

// Four fixed decimals whatever the locale: 100 becomes 100.0000.
void AppendNumber(std::string& out, double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
  out.append(buf, r.ptr);
}

// Candle figures travel as JSON strings, while BuildTicker writes its figures bare.
void AppendQuotedNumber(std::string& out, double v) {
  out += '"';
  AppendNumber(out, v);
  out += '"';
}

// One connection's share of the load: every C-th instrument and 1/C of the rate.
struct Lane {
  // Zero-based instrument numbers. The per-instrument vectors below are indexed by position in
  // this one, not by the number itself.
  std::vector<std::int64_t> instruments;
  bool live = false;
  std::vector<double> last_close;  // per instrument, so prices walk instead of jump
  // Per instrument, its forming candle (live feeds only).
  std::vector<std::int64_t> cur_ts;
  std::vector<double> open, high, low, vol;
  // Filled by BuildCandle, so for a live feed TsOf(k) holds only once publish k has been built.
  std::vector<std::int64_t> ts;  // per publish of a live feed
  std::uint64_t candles = 0;     // to publish
  std::uint64_t tickers = 0;
  // Sized for the whole share up front; only the first `sent` entries are sure to belong to
  // finished batches.
  std::vector<std::int64_t> published_ns;  // per candle, in publish order
  // Atomic because the progress thread reads it while the lane runs. The plain counters around it
  // are read by main after the lane's thread is joined. It advances by whole batches, once their
  // replies are in.
  std::atomic<std::uint64_t> sent{0};
  std::uint64_t tickers_sent = 0;
  std::uint64_t delivered = 0;  // subscribers reached, summed over candles
  std::uint64_t error_replies = 0;
  bool failed = false;
  Clock::time_point done;

  // Publish k goes to instrument k mod n. Unless live, it is that instrument's
  // (k / n)-th candle.
  std::int64_t InstrumentOf(std::uint64_t k) const { return instruments[k % instruments.size()]; }
  // With 50 instruments, publish 120 is the third candle of its instrument: 120 / 50 = 2, so its
  // ts is base + 120000.
  std::int64_t TsOf(std::uint64_t k, std::int64_t base) const {
    if (live) return ts[k];
    return base + static_cast<std::int64_t>(k / instruments.size()) * kMinuteMs;
  }
  // Whether publish k is the newest of its candle among the first `sent`.
  bool LastOfCandle(std::uint64_t k, std::uint64_t sent) const {
    // The same instrument comes round again n publishes later. With 50 instruments and 120 sent,
    // publish 80 would be followed by 130, which was not sent, so 80 is the newest. Publish 60 is
    // followed by 110 and is the newest only if 110 opened another minute. When not live, each
    // publish is a candle of its own.
    std::uint64_t next = k + instruments.size();
    return !live || next >= sent || ts[next] != ts[k];
  }
};

// The lane threads hold this by reference, so it has to outlive them; main joins them before it
// returns.
struct Channels {
  std::string candles;
  std::string tickers;
};

// Advances the instrument's price walk and writes the message into `out`, replacing what was
// there. Call it once per publish and in order of k, because each candle starts from the state the
// previous one left in the lane.
void BuildCandle(Lane& lane, std::uint64_t k, std::int64_t base, std::mt19937_64& rng,
                 std::string& out) {
  std::uniform_real_distribution<double> u(0, 1);
  std::size_t slot = k % lane.instruments.size();
  bool first_update = true;
  if (lane.live) {
    // Integer division cuts nanoseconds to milliseconds and then to the start of the minute:
    // 125000 ms gives 2 * 60000 = 120000.
    lane.ts[k] = NowNanos() / 1'000'000 / kMinuteMs * kMinuteMs;
    // cur_ts starts at 0, so an instrument's first publish opens a new candle.
    first_update = lane.ts[k] != lane.cur_ts[slot];
    lane.cur_ts[slot] = lane.ts[k];
  }
  double prev = lane.last_close[slot];
  // A new candle opens at the last close; an update keeps the open its candle already has.
  double open = first_update ? prev : lane.open[slot];
  // One step moves the price by at most 0.2 percent either way, so 100 goes to between 99.8 and
  // 100.2. The floor of 0.01 keeps a long fall above zero.
  double close = std::max(0.01, prev * (1 + (u(rng) - 0.5) * 0.004));
  // High starts from the larger of open and close and low from the smaller, each pushed outward by
  // up to 0.1 percent, so low <= open, close <= high holds for every candle.
  double high = std::max(open, close) * (1 + u(rng) * 0.001);
  double low = std::min(open, close) * (1 - u(rng) * 0.001);
  // An update only widens its candle's range and adds to its volume.
  if (!first_update) {
    high = std::max(high, lane.high[slot]);
    low = std::min(low, lane.low[slot]);
  }
  // Each publish adds at least 1, so the volume of a forming candle always grows from one update
  // to the next.
  double vol = (first_update ? 0 : lane.vol[slot]) + 1 + u(rng) * 100;
  double vol_ccy = vol * (open + close) / 2;
  lane.last_close[slot] = close;
  lane.open[slot] = open;
  lane.high[slot] = high;
  lane.low[slot] = low;
  lane.vol[slot] = vol;

  out.clear();
  out += R"({"instID":")";
  out += InstrumentName(lane.InstrumentOf(k));
  out += R"(","period":"1m","Data":[")";
  out += std::to_string(lane.TsOf(k, base));
  out += '"';
  // The order is fixed by position, after the ts: open, high, low, close, volume, then volume
  // times the mean of open and close.
  for (double v : {open, high, low, close, vol, vol_ccy}) {
    out += ',';
    AppendQuotedNumber(out, v);
  }
  out += R"(,"0","1"],"from":"loadgen"})";
}

// Reads the candle walk's last close without moving it, so tickers follow the candles' prices.
// They go round the instruments by their own count j, apart from the candles.
void BuildTicker(Lane& lane, std::uint64_t j, std::string& out) {
  std::size_t slot = j % lane.instruments.size();
  std::int64_t now = NowNanos();
  out.clear();
  out += R"({"_id":"","instID":")";
  out += InstrumentName(lane.instruments[slot]);
  out += R"(","last":)";
  AppendNumber(out, lane.last_close[slot]);
  out += R"(,"lastUpdate":")";
  // lastUpdate and the ts further down come from the same `now`, one in RFC 3339 and one in
  // milliseconds.
  platform::time::AppendRfc3339Nano(out, platform::time::ZonedTime(now, platform::time::Utc()));
  out += R"(","instType":"SPOT","volCcy24h":)";
  AppendNumber(out, lane.last_close[slot] * 1e5);
  out += R"(,"ts":)";
  out += std::to_string(now / 1'000'000);
  out += '}';
}

// Queues the command in the context's output buffer and sends nothing yet. hiredis formats the
// arguments into that buffer, so `payload` can be reused at once. Each call adds one reply that
// must be read later.
void AppendPublish(redisContext* c, const std::string& channel, const std::string& payload) {
  const char* argv[3] = {"PUBLISH", channel.data(), payload.data()};
  const std::size_t len[3] = {7, channel.size(), payload.size()};
  redisAppendCommandArgv(c, 3, argv, len);
}

// Publishes the lane's candles and tickers, each at its own steady rate from
// `start`, in batches about a millisecond apart.
void RunLane(Lane& lane, redisContext* c, const Channels& ch, std::int64_t base, double seconds,
             Clock::time_point start, std::uint64_t seed) {
  // A fixed seed per lane gives the same random draws on every run.
  std::mt19937_64 rng(seed);
  // The lane's own share over the full duration, so the lanes together make up the requested rate.
  const double candle_rate = static_cast<double>(lane.candles) / seconds;
  const double ticker_rate = static_cast<double>(lane.tickers) / seconds;
  std::uint64_t sent = 0;
  std::string payload;
  std::this_thread::sleep_until(start);
  auto wake = start;
  while (sent < lane.candles || lane.tickers_sent < lane.tickers) {
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // How many should have gone out by now less how many did. At 10000 a second, 0.25 s in, 2500
    // are due; with 2480 done the batch is 20. Counting from `start` rather than from the last
    // round means a stall is made up afterwards, in batches of at most kMaxBatch.
    auto due = [&](double rate, std::uint64_t total, std::uint64_t done) -> std::size_t {
      auto d = std::min<std::uint64_t>(total, static_cast<std::uint64_t>(elapsed * rate));
      return std::min<std::uint64_t>(d > done ? d - done : 0, kMaxBatch);
    };
    std::size_t n_candles = due(candle_rate, lane.candles, sent);
    std::size_t n_tickers = due(ticker_rate, lane.tickers, lane.tickers_sent);
    if (n_candles + n_tickers > 0) {
      for (std::size_t i = 0; i < n_candles; ++i) {
        BuildCandle(lane, sent + i, base, rng, payload);
        AppendPublish(c, ch.candles, payload);
      }
      for (std::size_t i = 0; i < n_tickers; ++i) {
        BuildTicker(lane, lane.tickers_sent + i, payload);
        AppendPublish(c, ch.tickers, payload);
      }
      // Stamped just before the batch is written (by the first read below).
      std::int64_t now = NowNanos();
      // The whole batch shares one stamp, so the time a message waits behind others of its batch
      // counts towards its latency.
      std::fill_n(lane.published_ns.begin() + static_cast<std::ptrdiff_t>(sent), n_candles, now);
      // Replies come in the order of the commands, so the first n_candles of them belong to
      // candles. All must be read before the next batch, or the index would no longer tell which
      // is which.
      for (std::size_t i = 0; i < n_candles + n_tickers; ++i) {
        Reply r = Read(c);
        // The connection is lost. `sent` stays where it was, so this batch is left out of the
        // read-back, and main turns `failed` into exit status 1.
        if (!r) {
          lane.failed = true;
          lane.done = Clock::now();
          return;
        }
        if (r->type == REDIS_REPLY_ERROR) {
          // An error reply does not stop the lane, and its publish still counts as sent. The first
          // one is printed and the rest are just counted.
          if (lane.error_replies++ == 0) std::cerr << "PUBLISH failed: " << r->str << "\n";
        } else if (i < n_candles && r->type == REDIS_REPLY_INTEGER && r->integer > 0) {
          // PUBLISH answers with the number of subscribers it reached; those of tickers are left
          // out.
          lane.delivered += static_cast<std::uint64_t>(r->integer);
        }
      }
      sent += n_candles;
      lane.tickers_sent += n_tickers;
      lane.sent.store(sent, std::memory_order_relaxed);
    }
    // Advances from the planned time, not from now, so small oversleeps do not add up.
    wake += std::chrono::milliseconds(1);
    auto now = Clock::now();
    if (wake < now) wake = now;  // behind: no sleeping until caught up
    std::this_thread::sleep_until(wake);
  }
  lane.done = Clock::now();
}

// Waits until the store's key count (over every node of a cluster) has held
// still for `quiet` seconds.
bool Settle(const std::vector<Context>& nodes, double quiet, double timeout) {
  auto begin = Clock::now();
  auto changed = begin;
  // No count can be -1, so the first round always registers as a change.
  long long last = -1;
  for (;;) {
    long long keys = 0;
    for (const Context& c : nodes) {
      const char* dbsize = "DBSIZE";
      const std::size_t dbsize_len = 6;
      Reply r(static_cast<redisReply*>(redisCommandArgv(c.get(), 1, &dbsize, &dbsize_len)));
      if (!r) {
        std::cerr << "DBSIZE: " << c->errstr << "\n";
        // A lost connection is the one way to get false. Running into the timeout still returns
        // true, so that whatever was stored gets reported.
        return false;
      }
      if (r->type == REDIS_REPLY_INTEGER) keys += r->integer;
    }
    auto now = Clock::now();
    // Any change restarts the quiet period, a fall in the count as well as a rise. With `quiet` at
    // 0 the first round already returns.
    if (keys != last) {
      last = keys;
      changed = now;
    }
    if (std::chrono::duration<double>(now - changed).count() >= quiet) return true;
    if (std::chrono::duration<double>(now - begin).count() >= timeout) {
      std::cerr << "store still growing after " << timeout << " s; reading it anyway\n";
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// "lastUpdate" of one stored candle in Unix nanoseconds, or nullopt.
std::optional<std::int64_t> StoredAt(boost::json::parser& p, std::string_view text) {
  boost::system::error_code ec;
  // The parser is reused for every value and needs a reset before each new document.
  p.reset();
  p.write(text.data(), text.size(), ec);
  // write() expects one whole document, so cut-off text and trailing text both end here.
  if (ec) return std::nullopt;
  boost::json::value v = p.release();
  const auto* obj = v.if_object();
  if (!obj) return std::nullopt;
  const auto* last = obj->if_contains("lastUpdate");
  if (!last || !last->is_string()) return std::nullopt;
  platform::Error err;
  auto t = platform::time::ParseRfc3339(std::string_view(last->get_string()), &err);
  if (!err.ok()) return std::nullopt;
  return t.UnixNanos();
}

struct Readback {
  std::vector<loadgen::Arrival> arrivals;
  // What is neither in `arrivals` nor `unreadable` was not found; main gets that number by
  // subtraction.
  std::uint64_t candles = 0;     // distinct candles looked for: the newest publish of each
  std::uint64_t unreadable = 0;  // present but without a usable lastUpdate
  bool ok = true;
};

// A published candle to read back: publish k of its lane.
struct Ref {
  // Not owned: main's lanes outlive every Ref.
  const Lane* lane;
  std::uint64_t k;
  // Stays 0 for a single server; ReadAll fills it in for a cluster.
  int slot = 0;  // of its key, in a cluster

  std::string Key(std::int64_t base) const {
    return CandleKey(InstrumentName(lane->InstrumentOf(k)), lane->TsOf(k, base));
  }
};

// The newest publish of every candle.
std::vector<Ref> RefsOf(const std::vector<std::unique_ptr<Lane>>& lanes) {
  std::vector<Ref> refs;
  for (const auto& lane : lanes) {
    // Publishes beyond `sent` may lack a stamp or a ts, so they are not looked at.
    std::uint64_t n = lane->sent.load();
    for (std::uint64_t k = 0; k < n; ++k) {
      if (lane->LastOfCandle(k, n)) refs.push_back({lane.get(), k});
    }
  }
  return refs;
}

// MGETs the keys of `refs`, kMgetInFlight commands in the pipe; in a cluster
// (`by_slot`, the refs ordered by slot) each MGET holds keys of one slot only.
Readback ReadBack(redisContext* c, const std::vector<Ref>& refs, std::int64_t base, bool by_slot) {
  Readback out;
  out.candles = refs.size();
  out.arrivals.reserve(refs.size());
  boost::json::parser parser;

  std::size_t appended = 0;  // refs covered by sent MGETs
  // starts[b] is the index of the first ref in MGET number b. Since replies keep the order of the
  // commands, element i of reply b belongs to refs[starts[b] + i].
  std::vector<std::size_t> starts;
  auto append = [&]() {
    std::size_t end = std::min(refs.size(), appended + kMgetKeys);
    if (by_slot) {
      // Takes one ref at least, so the loop always advances, then as many neighbours as share its
      // slot. A cluster refuses an MGET across slots, and refs that are not sorted by slot would
      // make many tiny MGETs.
      end = appended + 1;
      while (end < refs.size() && end - appended < kMgetKeys &&
             refs[end].slot == refs[appended].slot) {
        ++end;
      }
    }
    std::vector<std::string> keys;
    keys.reserve(end - appended + 1);
    keys.emplace_back("MGET");
    for (std::size_t i = appended; i < end; ++i) keys.push_back(refs[i].Key(base));
    // The pointers go into `keys`, so they are collected after it is complete; growing it later
    // could leave them dangling.
    std::vector<const char*> argv;
    std::vector<std::size_t> len;
    for (const auto& k : keys) {
      argv.push_back(k.data());
      len.push_back(k.size());
    }
    redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), len.data());
    starts.push_back(appended);
    appended = end;
  };
  std::size_t pending = 0;
  // Fills the pipe. 1200 refs on one server make MGETs of 500, 500 and 200 keys, with starts 0,
  // 500 and 1000, and all three are pending at once.
  while (appended < refs.size() && pending < kMgetInFlight) {
    append();
    ++pending;
  }
  for (std::size_t batch = 0; pending > 0; ++batch, --pending) {
    Reply r = Read(c);
    if (!r) {
      out.ok = false;
      return out;
    }
    // Replaces the MGET just answered, so the number in flight holds until the refs run out. The
    // loop's --pending accounts for the one that was read.
    if (appended < refs.size()) {
      append();
      ++pending;
    }
    if (r->type != REDIS_REPLY_ARRAY) {
      std::cerr << "MGET: unexpected reply" << (r->type == REDIS_REPLY_ERROR ? r->str : "") << "\n";
      out.ok = false;
      return out;
    }
    for (std::size_t i = 0; i < r->elements; ++i) {
      const redisReply* e = r->element[i];
      // A nil element is a key that is not in the store. It is passed over here and shows up as
      // missing in main.
      if (e->type != REDIS_REPLY_STRING) continue;
      const Ref& ref = refs[starts[batch] + i];
      auto at = StoredAt(parser, std::string_view(e->str, e->len));
      if (!at) {
        ++out.unreadable;
        continue;
      }
      // Pairs the time of the candle's newest publish with the time the store recorded for it.
      out.arrivals.push_back({ref.lane->published_ns[ref.k], *at});
    }
  }
  return out;
}

// The address of each slot's primary, by the cluster node `c`; empty when it
// answers no map.
std::vector<std::string> SlotOwners(redisContext* c) {
  const char* args[] = {"CLUSTER", "SLOTS"};
  const std::size_t lengths[] = {7, 5};
  Reply r(static_cast<redisReply*>(redisCommandArgv(c, 2, args, lengths)));
  std::vector<std::string> owners;
  if (!r || r->type != REDIS_REPLY_ARRAY) return owners;
  // A slot that no range covers keeps an empty address, and ReadAll gives up if a candle falls
  // into one.
  owners.resize(platform::redis::kHashSlots);
  // Each range: start, end, then the primary [ip, port, id] and its replicas.
  for (std::size_t i = 0; i < r->elements; ++i) {
    const redisReply* range = r->element[i];
    if (range->elements < 3 || range->element[2]->elements < 2) continue;
    const redisReply* primary = range->element[2];
    const std::string address = std::string(primary->element[0]->str, primary->element[0]->len) +
                                ":" + std::to_string(primary->element[1]->integer);
    // Both ends of a range belong to it: 0 to 5460 is 5461 slots.
    for (long long slot = range->element[0]->integer; slot <= range->element[1]->integer; ++slot) {
      owners.at(static_cast<std::size_t>(slot)) = address;
    }
  }
  return owners;
}

// Reads every candle back from one server, or from each primary of a cluster
// the candles of its slots.
Readback ReadAll(const std::vector<std::string>& addresses, std::vector<Ref> refs,
                 std::int64_t base) {
  Readback out;
  if (addresses.size() == 1) {
    Context c = Connect(addresses.front());
    if (!c) {
      out.ok = false;
      return out;
    }
    // A lone address is read as a plain server, without asking for a slot map.
    return ReadBack(c.get(), refs, base, false);
  }
  // The first address alone supplies the map, and the nodes to read come from that map rather than
  // from the list.
  Context seed = Connect(addresses.front());
  const std::vector<std::string> owners =
      seed ? SlotOwners(seed.get()) : std::vector<std::string>{};
  if (owners.empty()) {
    std::cerr << "no slot map from " << addresses.front() << "\n";
    out.ok = false;
    return out;
  }
  std::map<std::string, std::vector<Ref>> by_node;
  for (Ref& ref : refs) {
    // The slot depends on the full key, so it is worked out before the ref is moved into its
    // node's list.
    ref.slot = platform::redis::HashSlot(ref.Key(base));
    by_node[owners[static_cast<std::size_t>(ref.slot)]].push_back(std::move(ref));
  }
  for (auto& [address, mine] : by_node) {
    // ReadBack builds an MGET from neighbours with the same slot, so the order here decides how
    // full each one gets.
    std::stable_sort(mine.begin(), mine.end(),
                     [](const Ref& a, const Ref& b) { return a.slot < b.slot; });
    Context c = address.empty() ? nullptr : Connect(address);
    if (!c) {
      // A node that cannot be reached ends the read-back; what earlier nodes gave stays in `out`,
      // marked as not ok.
      out.ok = false;
      return out;
    }
    Readback part = ReadBack(c.get(), mine, base, true);
    out.candles += part.candles;
    out.unreadable += part.unreadable;
    out.ok = out.ok && part.ok;
    out.arrivals.insert(out.arrivals.end(), part.arrivals.begin(), part.arrivals.end());
  }
  return out;
}

// Waits until `path` has held its size for `quiet` seconds.
void SettleFile(const std::string& path, double quiet, double timeout) {
  auto begin = Clock::now();
  auto changed = begin;
  // A file that is absent or empty does not count as a change, so the quiet period then runs from
  // the call itself.
  std::uintmax_t last = 0;
  for (;;) {
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(path, ec);
    auto now = Clock::now();
    if (!ec && size != last) {
      last = size;
      changed = now;
    }
    if (std::chrono::duration<double>(now - changed).count() >= quiet) return;
    if (std::chrono::duration<double>(now - begin).count() >= timeout) {
      std::cerr << path << " still growing after " << timeout << " s; reading it anyway\n";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

struct Shipments {
  std::uint64_t records = 0;             // every record received, an array's elements each
  std::uint64_t minute_records = 0;      // of them, on the one-minute tags
  std::uint64_t candles_shipped = 0;     // published candles with at least one such record
  double window_s = 0;                   // first to last received
  // Candles without a record are left out, so the latencies cover the shipped ones alone.
  std::vector<loadgen::Arrival> newest;  // per candle: newest publish, newest record
  // Soft candles, shipped as their minute is taken: one record per segment
  // for every update processed, so they show how fast updates went through.
  std::uint64_t soft_records = 0;
  // The transparent comparator allows a lookup by string_view without building a string for every
  // line.
  std::set<std::string, std::less<>> soft_tags;
  std::int64_t soft_last = 0;  // ns, when the last one arrived
};

// Published candles and received records must both build their id here, for example
// "BENCH-0001-USDT 60000", or they would not match.
std::string CandleId(std::string_view inst, std::int64_t ts) {
  std::string id(inst);
  id += ' ';
  id += std::to_string(ts);
  return id;
}

// Reads a collector log; records of the one-minute tags are matched to the candles
// they were made of by instID and ts.
Shipments ReadShipments(const std::string& path, const std::vector<std::unique_ptr<Lane>>& lanes,
                        std::int64_t base) {
  // For each candle, the time of its newest publish and the arrival of its newest record, where 0
  // means none so far.
  std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> candles;
  for (const auto& lane : lanes) {
    std::uint64_t n = lane->sent.load();
    for (std::uint64_t k = 0; k < n; ++k) {
      if (!lane->LastOfCandle(k, n)) continue;
      candles[CandleId(InstrumentName(lane->InstrumentOf(k)), lane->TsOf(k, base))] = {
          lane->published_ns[k], 0};
    }
  }
  Shipments out;
  // A file that cannot be opened yields no lines, and every figure stays at zero.
  std::ifstream in(path);
  std::string line;
  std::int64_t first = INT64_MAX, last = 0;
  boost::json::parser parser;
  while (std::getline(in, line)) {
    // Splits at the first two spaces and leaves the rest whole, since the JSON body may contain
    // spaces itself. Lines that do not fit the form, such as one holding a lone address, are
    // skipped.
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) continue;
    auto [at, err] = platform::ParseInt64(std::string_view(line).substr(0, sp1));
    if (!err.ok()) continue;
    std::string_view target = std::string_view(line).substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view body = std::string_view(line).substr(sp2 + 1);
    boost::system::error_code ec;
    parser.reset();
    parser.write(body.data(), body.size(), ec);
    if (ec) continue;
    boost::json::value doc = parser.release();
    const bool soft_tag = target.starts_with("/gorvane.log.candle.");
    // A soft tag may end in .1m as well, so it is excluded here; otherwise its records would count
    // as one-minute records too.
    const bool minute_tag = target.ends_with(".1m") && !soft_tag;
    if (soft_tag && !out.soft_tags.contains(target)) out.soft_tags.emplace(target);
    // Runs once per record, and all the elements of an array share the arrival time of their line.
    // The totals are counted before the checks on instID and ts, so a record that matches no
    // candle is still in them.
    auto take = [&](const boost::json::value& v) {
      ++out.records;
      first = std::min(first, at);
      last = std::max(last, at);
      if (soft_tag) {
        ++out.soft_records;
        out.soft_last = std::max(out.soft_last, at);
      }
      if (!minute_tag) return;
      ++out.minute_records;
      const auto* obj = v.if_object();
      if (!obj) return;
      const auto* inst = obj->if_contains("instID");
      const auto* ts = obj->if_contains("ts");
      if (!inst || !inst->is_string() || !ts) return;
      std::int64_t t = 0;
      if (ts->is_int64()) {
        t = ts->get_int64();
      } else if (ts->is_string()) {
        t = platform::ParseInt64(std::string_view(ts->get_string())).first;
      }
      auto it = candles.find(CandleId(std::string_view(inst->get_string()), t));
      // A candle may be shipped several times, and the latest arrival wins. Records of instruments
      // this run did not publish find no entry.
      if (it != candles.end()) it->second.second = std::max(it->second.second, at);
    };
    if (const auto* arr = doc.if_array()) {
      for (const auto& v : *arr) take(v);
    } else {
      take(doc);
    }
  }
  if (last > first) out.window_s = static_cast<double>(last - first) / 1e9;
  for (const auto& [id, times] : candles) {
    if (times.second == 0) continue;
    ++out.candles_shipped;
    out.newest.push_back({times.first, times.second});
  }
  return out;
}

// Rounds to a set number of decimals without an exponent: 1234.5 with 2 digits gives 1234.50.
std::string Fixed(double v, int digits) {
  std::ostringstream s;
  s.setf(std::ios::fixed);
  s.precision(digits);
  s << v;
  return s.str();
}

// The local store's own round trip while the candles flow: a PING about every
// millisecond on a connection of its own, until `finished`. Its tail is the
// store's (and the loopback's), whatever the service adds.
std::vector<std::int64_t> PingStore(const std::string& address, const std::atomic<bool>& finished) {
  std::vector<std::int64_t> rtts;
  Context c = Connect(address);
  // Without a connection the result is empty, and main then leaves the ping figures out of the
  // report.
  if (!c) return rtts;
  while (!finished.load()) {
    const auto sent = Clock::now();
    redisAppendCommand(c.get(), "PING");
    // A broken connection ends the sampling but keeps the samples taken so far.
    if (!Read(c.get())) break;
    rtts.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count());
    // Counted from the send, so after a round trip longer than a millisecond the next PING follows
    // at once.
    std::this_thread::sleep_until(sent + std::chrono::milliseconds(1));
  }
  return rtts;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, flags)) return 2;

  // No more lanes than instruments: each lane then has at least one, and the modulo and division
  // by instruments.size() cannot hit zero.
  const std::int64_t n_lanes = std::min(flags.connections, flags.instruments);
  const auto total = static_cast<std::uint64_t>(std::llround(flags.rate * flags.seconds));
  const auto total_tickers =
      static_cast<std::uint64_t>(std::llround(flags.tickers_per_second * flags.seconds));
  Channels channels{"allCandles|publish" + flags.suffix, "tickerInfo|publish" + flags.suffix};

  std::vector<std::unique_ptr<Lane>> lanes;
  std::vector<Context> contexts;
  std::uint64_t max_per_instrument = 0;
  for (std::int64_t l = 0; l < n_lanes; ++l) {
    auto lane = std::make_unique<Lane>();
    // Deals the instruments out in turn: 5 over 2 lanes gives 0, 2, 4 and 1, 3.
    for (std::int64_t i = l; i < flags.instruments; i += n_lanes) lane->instruments.push_back(i);
    for (std::int64_t i : lane->instruments) {
      // Starting prices run from 100 to 999, depending on the instrument's number.
      lane->last_close.push_back(100 + static_cast<double>(i % 900));
    }
    lane->live = flags.live;
    for (auto* v : {&lane->open, &lane->high, &lane->low, &lane->vol}) {
      v->resize(lane->instruments.size());
    }
    lane->cur_ts.resize(lane->instruments.size());
    auto share = [&](std::uint64_t all) {
      auto lanes_u = static_cast<std::uint64_t>(n_lanes);
      // The first lanes take the remainder, so the shares add up exactly: 10 over 3 lanes is 4, 3
      // and 3.
      return all / lanes_u + (static_cast<std::uint64_t>(l) < all % lanes_u ? 1 : 0);
    };
    lane->candles = share(total);
    lane->tickers = share(total_tickers);
    lane->published_ns.resize(lane->candles);
    if (flags.live) lane->ts.resize(lane->candles);
    std::uint64_t n = lane->instruments.size();
    // Rounds up to the most candles any one instrument gets: 101 candles for 50 instruments give
    // (101 + 49) / 50 = 3.
    max_per_instrument = std::max(max_per_instrument, (lane->candles + n - 1) / n);
    Context c = Connect(flags.upstream);
    // Leaving here is simple because no thread has been started yet.
    if (!c) return 1;
    contexts.push_back(std::move(c));
    lanes.push_back(std::move(lane));
  }
  std::int64_t base = flags.base_ts;
  if (base < 0) {
    std::int64_t minute = NowNanos() / 1'000'000 / kMinuteMs * kMinuteMs;
    // Counts back from the current minute. If an instrument gets at most 3 candles, the base lies
    // 2 minutes earlier and the third candle lands in the current minute.
    base = minute - static_cast<std::int64_t>(max_per_instrument > 0 ? max_per_instrument - 1 : 0) *
                        kMinuteMs;
  }

  std::cerr << "publishing " << total << " candles (" << flags.rate << "/s for " << flags.seconds
            << " s) for " << flags.instruments << " instruments";
  if (total_tickers > 0) std::cerr << " and " << total_tickers << " tickers";
  std::cerr << " to " << flags.upstream << " on " << channels.candles << " over " << n_lanes
            << " connection(s)\n";

  // A short lead, so that the threads are up and waiting before the shared start.
  const auto start = Clock::now() + std::chrono::milliseconds(20);
  std::vector<std::thread> threads;
  for (std::size_t l = 0; l < lanes.size(); ++l) {
    // std::thread copies its arguments, hence the reference wrappers. The lanes sit behind
    // unique_ptr and keep their addresses, and each context is used by one thread alone.
    threads.emplace_back(RunLane, std::ref(*lanes[l]), contexts[l].get(), std::cref(channels), base,
                         flags.seconds, start, 0x5eed + l);
  }
  // Progress about once a second; lanes report through their atomic counters.
  std::atomic<bool> finished{false};
  std::thread progress([&] {
    std::uint64_t last = 0;
    auto tick = start;
    for (;;) {
      tick += std::chrono::seconds(1);
      while (Clock::now() < tick) {
        // Sleeping in short steps lets the thread notice the end within about 20 ms instead of a
        // full second.
        if (finished.load()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::uint64_t sent = 0;
      for (const auto& lane : lanes) sent += lane->sent.load(std::memory_order_relaxed);
      std::cerr << "  " << sent << " published (" << sent - last << " in the last second)\n";
      last = sent;
    }
  });
  std::vector<std::int64_t> store_rtts;
  std::thread pinger;
  if (!flags.local.empty()) {
    // The thread writes store_rtts and main reads it after the join, so it needs no lock.
    pinger = std::thread([&] { store_rtts = PingStore(flags.local, finished); });
  }
  for (auto& t : threads) t.join();
  // Set after the lanes are joined, so that pings and progress cover the whole publishing phase,
  // and before the two joins below, which would otherwise wait forever.
  finished.store(true);
  progress.join();
  if (pinger.joinable()) pinger.join();

  std::uint64_t published = 0, tickers = 0, delivered = 0, error_replies = 0;
  bool failed = false;
  // The slowest lane sets the end, so time spent catching up lowers the reported rate.
  auto end = start;
  for (const auto& lane : lanes) {
    published += lane->sent.load();
    tickers += lane->tickers_sent;
    delivered += lane->delivered;
    error_replies += lane->error_replies;
    failed = failed || lane->failed;
    end = std::max(end, lane->done);
  }
  double publish_s = std::chrono::duration<double>(end - start).count();
  double publish_rate = publish_s > 0 ? static_cast<double>(published) / publish_s : 0;

  // An ordered map, so the report file lists its keys alphabetically on every run.
  std::map<std::string, std::string> report;
  report["published"] = std::to_string(published);
  report["tickers"] = std::to_string(tickers);
  report["publish_seconds"] = Fixed(publish_s, 3);
  report["publish_rate"] = Fixed(publish_rate, 0);
  report["delivered"] = std::to_string(delivered);
  report["error_replies"] = std::to_string(error_replies);
  if (!store_rtts.empty()) {
    std::sort(store_rtts.begin(), store_rtts.end());
    const auto ms = [&](double p) {
      return Fixed(static_cast<double>(loadgen::Percentile(store_rtts, p)) / 1e6, 3);
    };
    report["store_ping_p50_ms"] = ms(50);
    report["store_ping_p99_ms"] = ms(99);
    report["store_ping_max_ms"] = ms(100);
    std::cout << "the local store's own PING round trip while publishing, ms: p50 " << ms(50)
              << " p99 " << ms(99) << " max " << ms(100) << " (" << store_rtts.size()
              << " samples)\n";
  }
  std::cout << "published " << published << " candles";
  if (tickers > 0) std::cout << " and " << tickers << " tickers";
  std::cout << " in " << Fixed(publish_s, 2) << " s: " << Fixed(publish_rate, 0) << " candles/s\n";
  // Deliveries per candle amount to the average number of subscribers: 2.00 means that two were
  // listening.
  std::cout << "subscriber deliveries " << delivered << " ("
            << Fixed(published ? static_cast<double>(delivered) / published : 0, 2)
            << " per candle)\n";
  if (delivered == 0) std::cerr << "warning: nobody is subscribed to " << channels.candles << "\n";

  bool read_ok = true;
  if (!flags.local.empty()) {
    std::vector<std::string> addresses;
    std::vector<Context> nodes;
    // Splits at the commas. For "a:1,b:2", `from` goes 0, 4, 8: the second search finds no comma
    // and stops at the size, 7, and 8 then ends the loop.
    for (std::size_t from = 0; from <= flags.local.size();) {
      const std::size_t comma = std::min(flags.local.find(',', from), flags.local.size());
      addresses.push_back(flags.local.substr(from, comma - from));
      nodes.push_back(Connect(addresses.back()));
      if (!nodes.back()) return 1;
      from = comma + 1;
    }
    Readback rb;
    read_ok = Settle(nodes, flags.settle, flags.settle_timeout);
    if (read_ok) rb = ReadAll(addresses, RefsOf(lanes), base);
    read_ok = read_ok && rb.ok;
    loadgen::Summary s = loadgen::Summarize(rb.arrivals);
    // Of 1000 candles with 990 stored and 3 unreadable, 7 are missing. After a read-back that
    // broke off, the candles not reached count as missing too.
    std::uint64_t missing = rb.candles - s.stored - rb.unreadable;
    report["stored"] = std::to_string(s.stored);
    report["missing"] = std::to_string(missing);
    report["unreadable"] = std::to_string(rb.unreadable);
    report["window_seconds"] = Fixed(s.window_s, 3);
    report["active_seconds"] = Fixed(s.active_s, 3);
    report["sustained_per_second"] = Fixed(s.sustained, 0);
    report["p50_ms"] = Fixed(s.p50_ms, 3);
    report["p99_ms"] = Fixed(s.p99_ms, 3);
    report["max_ms"] = Fixed(s.max_ms, 3);
    std::cout << "stored " << s.stored << ", missing " << missing << ", unreadable "
              << rb.unreadable << "\n";
    std::cout << "sustained " << Fixed(s.sustained, 0) << " stored candles/s over "
              << Fixed(s.window_s, 2) << " s\n";
    std::cout << "latency ms p50 " << Fixed(s.p50_ms, 2) << " p99 " << Fixed(s.p99_ms, 2) << " max "
              << Fixed(s.max_ms, 2) << "\n";
  }

  if (!flags.shipments.empty()) {
    SettleFile(flags.shipments, flags.settle, flags.settle_timeout);
    Shipments sh = ReadShipments(flags.shipments, lanes, base);
    loadgen::Summary s = loadgen::Summarize(sh.newest);
    double per_s = sh.window_s > 0 ? static_cast<double>(sh.records) / sh.window_s : 0;
    report["shipped_records"] = std::to_string(sh.records);
    report["shipped_minute_records"] = std::to_string(sh.minute_records);
    report["shipped_candles"] = std::to_string(sh.candles_shipped);
    report["shipped_per_second"] = Fixed(per_s, 0);
    // Updates taken per second: from the first publish to the last soft candle.
    std::int64_t first_publish = INT64_MAX;
    for (const auto& lane : lanes) {
      // The first stamp of a lane is its earliest. A lane that sent nothing is skipped, as its
      // stamp may still be 0 and would win the minimum.
      if (lane->sent.load() > 0) first_publish = std::min(first_publish, lane->published_ns[0]);
    }
    double taken_per_s = 0;
    if (!sh.soft_tags.empty() && sh.soft_last > first_publish) {
      // Every update gives one soft record per segment, so dividing by the number of tags gives
      // the updates: 3000 records on 3 tags are 1000 updates, and over 2 s that is 500 a second.
      const double updates =
          static_cast<double>(sh.soft_records) / static_cast<double>(sh.soft_tags.size());
      taken_per_s = updates / (static_cast<double>(sh.soft_last - first_publish) / 1e9);
    }
    report["updates_taken_per_second"] = Fixed(taken_per_s, 0);
    report["ship_p50_ms"] = Fixed(s.p50_ms, 3);
    report["ship_p99_ms"] = Fixed(s.p99_ms, 3);
    report["ship_max_ms"] = Fixed(s.max_ms, 3);
    std::cout << "collector received " << sh.records << " records (" << Fixed(per_s, 0)
              << "/s over " << Fixed(sh.window_s, 2) << " s), " << sh.minute_records
              << " on one-minute tags, for " << sh.candles_shipped << " candles\n";
    std::cout << "updates taken " << Fixed(taken_per_s, 0)
              << "/s (soft candles per segment, first publish to the last of them)\n";
    std::cout << "publish to newest one-minute record ms p50 " << Fixed(s.p50_ms, 2) << " p99 "
              << Fixed(s.p99_ms, 2) << " max " << Fixed(s.max_ms, 2) << "\n";
  }

  if (!flags.report.empty()) {
    std::ofstream out(flags.report);
    for (const auto& [k, v] : report) out << k << '=' << v << '\n';
    // Writes to a stream that failed to open do nothing and leave it failed, so this one check
    // covers the opening too.
    if (!out) {
      std::cerr << "cannot write " << flags.report << "\n";
      return 1;
    }
  }
  // Reports whether the run could be carried out, not how well it went: missing candles and error
  // replies appear in the figures and leave the status at 0.
  return failed || !read_ok ? 1 : 0;
}
