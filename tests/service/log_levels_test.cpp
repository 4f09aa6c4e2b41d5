// VORKA_LOG_LEVEL through the real binary: the threshold decides which lines
// are written, from start-up to the stop, and an unknown name keeps debug.
#include <signal.h>

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace test_support;

constexpr std::int64_t kTs = 1700000000000;

// The level names of the lines of `log`.
std::set<std::string> LevelsIn(const std::string& log) {
  std::set<std::string> levels;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(" level=");
    if (at != std::string::npos)
      levels.insert(line.substr(at + 7, line.find(' ', at + 7) - at - 7));
  }
  return levels;
}

class LogLevelsTest : public ServiceTest {
 protected:
  LogLevelsTest() : ServiceTest(kE2eConfig) {}

  // One run that writes a line at each level, stopped once it is all done:
  // a refused candle (warning), a price that is no number (error), a candle
  // stored twice (the second store at debug), a start line and the stop
  // lines (info). The last candle is the one waited for.
  std::string RunWithLevel(const std::string& value) {
    local_cli_.Command({"FLUSHALL"});
    auto vorka = Start({{"VORKA_LOG_LEVEL", value}});
    EXPECT_TRUE(Subscribed(kCandleChannel)) << vorka->Stderr();
    std::string bad_period = CandleJson("BTC-USDT", kTs);
    bad_period.replace(bad_period.find("\"1m\""), 4, "\"0m\"");
    Publish(kCandleChannel, bad_period);
    Publish(kCandleChannel, CandleJson("BTC-USDT", kTs, "2", "20", "e2e", "abc"));
    Publish(kCandleChannel, CandleJson("BTC-USDT", kTs));
    // Stored again once its member is confirmed: "refName exist".
    EXPECT_TRUE(Eventually([&] {
      return local_cli_.Command({"GET", "candle1m|BTC-USDT|ts:" + std::to_string(kTs) + "|refer"})
                 .str == "1";
    })) << vorka->Stderr();
    Publish(kCandleChannel, CandleJson("BTC-USDT", kTs));
    Publish(kCandleChannel, CandleJson("ETH-USDT", kTs));
    EXPECT_TRUE(Stored("candle1m|ETH-USDT|ts:" + std::to_string(kTs))) << vorka->Stderr();
    vorka->Signal(SIGTERM);
    EXPECT_EQ(vorka->WaitExit(30s), 0) << vorka->Stderr();
    return vorka->Stderr();
  }
};

TEST_F(LogLevelsTest, ThresholdDecidesWhichLinesAreWritten) {
  const std::set<std::string> all = {"debug", "info", "warning", "error"};
  const std::pair<std::string, std::set<std::string>> cases[] = {
      {"", all},
      {"debug", all},
      {"info", {"info", "warning", "error"}},
      {"warn", {"warning", "error"}},
      {"warning", {"warning", "error"}},
      {"error", {"error"}},
  };
  for (const auto& [value, levels] : cases) {
    SCOPED_TRACE("VORKA_LOG_LEVEL=" + value);
    const std::string log = RunWithLevel(value);
    EXPECT_EQ(LevelsIn(log), levels) << log;
    // Each line that is written keeps its text.
    EXPECT_NE(log.find("level=error msg=\"price有问题"), std::string::npos) << log;
    if (levels.contains("debug")) {
      EXPECT_NE(log.find("level=debug msg=\"refName exist: candle1m|BTC-USDT|ts:"),
                std::string::npos)
          << log;
    }
  }
}

TEST_F(LogLevelsTest, UnknownNameIsAWarningAndKeepsDebug) {
  const std::string log = RunWithLevel("verbose");
  EXPECT_NE(log.find("level=warning msg=\"VORKA_LOG_LEVEL=verbose is not one of debug, info, "
                     "warn, error; using debug\""),
            std::string::npos)
      << log;
  EXPECT_TRUE(LevelsIn(log).contains("debug")) << log;
}

}  // namespace
