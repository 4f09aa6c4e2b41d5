#pragma once

#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace test_support {

struct Losses {
  std::set<std::string> keys;  // every key named by a loss line
  std::set<std::string> zadd;  // those whose last command, ZADD, failed
  int lines = 0;
  int loading = 0;  // lines whose cause is a store still loading its data
};

// The loss lines of a service log for one-minute candles: "candle lost: KEY
// SET: ...", "sample lost: KEY GETSET: ..." and a failed ZADD, which names
// its key last.
inline Losses LossLines(const std::string& log) {
  Losses out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("level=error") == std::string::npos) continue;
    std::string key;
    bool zadd = false;
    for (const char* marker : {"candle lost: ", "sample lost: "}) {
      if (auto at = line.find(marker); at != std::string::npos) {
        at += std::string_view(marker).size();
        key = line.substr(at, line.find(' ', at) - at);
      }
    }
    if (key.empty() && line.find("add to redis:") != std::string::npos && line.ends_with('"')) {
      const std::size_t at = line.rfind(' ') + 1;
      key = line.substr(at, line.size() - 1 - at);
      zadd = true;
    }
    if (!key.starts_with("candle1m|")) continue;
    ++out.lines;
    out.keys.insert(key);
    if (zadd) out.zadd.insert(key);
    if (line.find("LOADING") != std::string::npos) ++out.loading;
  }
  return out;
}

}  // namespace test_support
