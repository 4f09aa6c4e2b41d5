// vorka-store-ceiling: how many new candles per second the local store itself
// takes. Each candle costs the commands the service sends for it (SET of the
// candle with its expiry, GETEX of its reference key, ZADD into its
// instrument's sorted set and the reference's confirmation), with the
// service's key layout and a value of the stored size; `--mix five` sends the
// five of earlier builds instead (the reference claimed with SET NX GET and
// renewed with EXPIRE, confirmed with SET XX KEEPTTL); each instrument's sorted set grows minute by
// minute as it does under the service. The service is taken out: every connection keeps a deep
// pipeline full, so what stops the count is the store.
//
// A store's SET ceiling (a 3-byte value on one key) says little about this: the
// candle's commands hash into a keyspace of millions of keys, and ZADD walks
// a sorted set, several times the cost of that SET.

#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "flag_value.h"
#include "instrument_name.h"
#include "platform/json/json.h"
#include "platform/time/time.h"
#include "records/candle.h"
#include "records/period.h"
#include "records/store_key.h"
#include "redis_context.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMinuteMs = 60'000;
// Candles per pipelined batch on a connection.
constexpr std::int64_t kBatchCandles = 256;

const char kUsage[] =
    "usage: vorka-store-ceiling [flags]\n"
    "  --local host:port     the store (127.0.0.1:6379); it should be empty\n"
    "  --instruments n       instruments BENCH-0001-USDT ... (500)\n"
    "  --candles n           new one-minute candles in all (1000000)\n"
    "  --connections n       connections, each with its share of the instruments (8)\n"
    "  --mix four|five       the service's four commands per new candle (GETEX), or the\n"
    "                        five of earlier builds (SET NX GET, EXPIRE) (four)\n"
    "  --report file         also write the result as key=value lines\n";

struct Flags {
  std::string local = "127.0.0.1:6379";
  std::int64_t instruments = 500;
  std::int64_t candles = 1'000'000;
  std::int64_t connections = 8;
  bool five = false;  // the earlier mix
  std::string report;
};

bool ParseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "-h" || name == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (i + 1 >= argc) {
      std::cerr << "missing value for " << name << "\n";
      return false;
    }
    const std::string_view value = argv[++i];
    auto integer = [&](std::int64_t& out, std::int64_t max) {
      return tools::IntegerFlag(name, value, 1, max, out);
    };
    bool ok = true;
    if (name == "--local") {
      f.local = value;
    } else if (name == "--instruments") {
      ok = integer(f.instruments, 9999);
    } else if (name == "--candles") {
      ok = integer(f.candles, 1'000'000'000);
    } else if (name == "--connections") {
      ok = integer(f.connections, 64);
    } else if (name == "--mix") {
      ok = value == "four" || value == "five";
      if (!ok) std::cerr << "--mix takes four or five\n";
      f.five = value == "five";
    } else if (name == "--report") {
      f.report = value;
    } else {
      std::cerr << "unknown flag " << name << "\n" << kUsage;
      return false;
    }
    if (!ok) return false;
  }
  return true;
}

// The value: a one-minute candle encoded as the service stores it.
std::string StoredValue(const std::string& inst, std::int64_t ts) {
  namespace json = platform::json;
  core::Candle c;
  c.InstID = inst;
  c.Period = "1m";
  c.Data = std::vector<json::Value>{
      json::Value(std::to_string(ts)), json::Value("100.0000"), json::Value("100.1843"),
      json::Value("99.9772"),          json::Value("100.1519"), json::Value("54.7112"),
      json::Value("5475.2780"),        json::Value("0"),        json::Value("1")};
  c.From = "loadgen";
  c.Timestamp = platform::time::FromUnixMillis(ts, platform::time::Local());
  c.LastUpdate = platform::time::Now();
  return json::Encode(c);
}

std::int64_t CandleCommands(const Flags& f) { return f.five ? 5 : 4; }

struct Outcome {
  std::int64_t candles = 0;
  std::int64_t errors = 0;
  std::string failure;
};

// One connection: its instruments' candles, minute after minute, in batches.
void Run(const Flags& flags, std::int64_t index, std::int64_t candles, Outcome& out) {
  const tools::Context c = tools::Connect(flags.local);
  if (!c) {
    out.failure = "no connection to " + flags.local;
    return;
  }
  std::vector<std::string> mine;
  for (std::int64_t i = index; i < flags.instruments; i += flags.connections) {
    mine.push_back(tools::InstrumentName(i));
  }
  if (mine.empty()) return;
  const std::string ttl =
      std::to_string(std::chrono::seconds(core::CandleKeyExpiration(1)).count());
  const std::int64_t base_ts = (platform::time::Now().UnixMillis() / kMinuteMs) * kMinuteMs;
  std::int64_t done = 0;
  while (done < candles) {
    const std::int64_t batch = std::min(kBatchCandles, candles - done);
    for (std::int64_t k = 0; k < batch; ++k) {
      const std::int64_t n = done + k;
      const std::string& inst = mine[static_cast<std::size_t>(n) % mine.size()];
      const std::int64_t ts = base_ts + (n / static_cast<std::int64_t>(mine.size())) * kMinuteMs;
      const std::string key = core::store_key::Candle("1m", inst, ts);
      const std::string value = StoredValue(inst, ts);
      const std::string ref = core::store_key::Reference(key);
      const std::string set = core::store_key::SetOfSample(key);
      const std::string score = std::to_string(ts);
      redisAppendCommand(c.get(), "SET %b %b EX %s", key.data(), key.size(), value.data(),
                         value.size(), ttl.c_str());
      if (flags.five) {
        redisAppendCommand(c.get(), "SET %b 0 NX GET EX %s", ref.data(), ref.size(), ttl.c_str());
        redisAppendCommand(c.get(), "EXPIRE %b %s", ref.data(), ref.size(), ttl.c_str());
      } else {
        redisAppendCommand(c.get(), "GETEX %b EX %s", ref.data(), ref.size(), ttl.c_str());
      }
      redisAppendCommand(c.get(), "ZADD %b %s %b", set.data(), set.size(), score.c_str(),
                         key.data(), key.size());
      if (flags.five) {
        redisAppendCommand(c.get(), "SET %b 1 XX KEEPTTL", ref.data(), ref.size());
      } else {
        redisAppendCommand(c.get(), "SET %b 1 EX %s", ref.data(), ref.size(), ttl.c_str());
      }
    }
    for (std::int64_t k = 0; k < batch * CandleCommands(flags); ++k) {
      const tools::Reply reply = tools::Read(c.get());
      if (!reply) {
        out.failure = "connection lost";
        return;
      }
      if (reply->type == REDIS_REPLY_ERROR) ++out.errors;
    }
    done += batch;
    out.candles = done;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, flags)) return 2;
  const std::int64_t connections = std::min(flags.connections, flags.instruments);
  std::vector<Outcome> outcomes(static_cast<std::size_t>(connections));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (std::int64_t i = 0; i < connections; ++i) {
    // Candles in proportion to the connection's instruments.
    const std::int64_t share = flags.candles / connections + (i < flags.candles % connections);
    threads.emplace_back(Run, std::cref(flags), i, share,
                         std::ref(outcomes[static_cast<std::size_t>(i)]));
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::int64_t candles = 0, errors = 0;
  for (const Outcome& o : outcomes) {
    if (!o.failure.empty()) {
      std::cerr << "vorka-store-ceiling: " << o.failure << "\n";
      return 1;
    }
    candles += o.candles;
    errors += o.errors;
  }
  const double per_second = seconds > 0 ? static_cast<double>(candles) / seconds : 0;
  std::printf(
      "stored %lld candles (%lld commands each, %lld error replies) in %.2f s: %.0f candles/s\n",
      static_cast<long long>(candles), static_cast<long long>(CandleCommands(flags)),
      static_cast<long long>(errors), seconds, per_second);
  if (!flags.report.empty()) {
    std::ofstream report(flags.report);
    report << "candles=" << candles << "\nerrors=" << errors << "\nseconds=" << seconds
           << "\ncandles_per_second=" << static_cast<std::int64_t>(per_second) << "\n";
  }
  return errors == 0 ? 0 : 1;
}
