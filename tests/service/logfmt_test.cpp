// The whole log of a run with every feature on and hostile payloads (control
// bytes and bytes that are not UTF-8 in instrument names, prices and whole
// payloads) read by an independent logfmt parser, go-logfmt's: every line must
// parse, and the messages must decode to what was logged.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_sink.h"
#include "support/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;

constexpr const char* kSeriesChannel = "allSeriesInfo|publish";
constexpr std::int64_t kMinute = 60000;
const std::string kFffd = "\xef\xbf\xbd";  // U+FFFD

// Text as published and as a parser must give it back from the log.
struct Hostile {
  std::string raw;
  std::string decoded;
};

// Control bytes, characters the log escapes, and bytes that are not UTF-8:
// each such byte reads back as U+FFFD.
const std::vector<Hostile> kFragments = {
    {"\x01", "\x01"},
    {std::string("\0", 1), std::string("\0", 1)},
    {"\x1b[31m", "\x1b[31m"},
    {"\x7f", "\x7f"},
    {"\a\v\b\f\r\n\t", "\a\v\b\f\r\n\t"},
    {"\"\\", "\"\\"},
    {"\xff", kFffd},
    {"\xc3(", kFffd + "("},
    {"\xed\xa0\x80", kFffd + kFffd + kFffd},
    {"\xc2\x85\xe2\x80\xa8\xef\xbb\xbf", "\xc2\x85\xe2\x80\xa8\xef\xbb\xbf"},
    {"\xe4\xbb\xb7", "\xe4\xbb\xb7"},
};

// The fragments joined by `glue`, as published and as decoded.
Hostile Joined(const std::string& glue) {
  Hostile all;
  for (const Hostile& f : kFragments) {
    all.raw += f.raw + glue;
    all.decoded += f.decoded + glue;
  }
  return all;
}

// Runs a shell command; its exit status and standard output.
std::pair<int, std::string> RunCommand(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

struct Record {
  std::string level;
  std::string msg;
};

class LogfmtTest : public ServiceTest {
 protected:
  LogfmtTest() : ServiceTest(kE2eConfig) {}

  // Builds the checker from its source, offline, with Debian's go-logfmt, in
  // the build directory; its path.
  static fs::path BuildChecker(std::string* output) {
    const fs::path build = fs::path(VORKA_BINARY).parent_path();
    const fs::path checker = build / "logfmt-check";
    const fs::path source = fs::path(VORKA_SOURCE_DIR) / "tests" / "support" / "logfmt_check.go";
    const std::string command =
        "cd '" + build.string() + "' && env GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= " +
        "GOPROXY=off GOENV=off GOTOOLCHAIN=local GOCACHE='" + (build / "go-cache").string() +
        "' go build -o '" + checker.string() + "' '" + source.string() + "' 2>&1";
    auto [status, out] = RunCommand(command);
    *output = out;
    return status == 0 ? checker : fs::path();
  }

  std::vector<std::string> Payloads(const std::vector<Record>& records) {
    std::vector<std::string> payloads;
    for (const Record& r : records) {
      if (r.msg.starts_with("msg.Payload: ")) payloads.push_back(r.msg.substr(13));
    }
    return payloads;
  }
};

TEST_F(LogfmtTest, WholeRunWithHostilePayloadsParsesAndDecodes) {
  std::string build_output;
  const fs::path checker = BuildChecker(&build_output);
  ASSERT_FALSE(checker.empty()) << "go build failed (golang-go and "
                                   "golang-github-go-logfmt-logfmt-dev are needed):\n"
                                << build_output;

  // A running soft-candle record that is not JSON: a line at the most severe level.
  local_cli_.Command({"SET", "BTC-USDT|5m|candleData", "abc\x01\xff"});
  HttpSink sink;
  auto vorka = Start({{"VORKA_ACCEPTTICKER", "true"},
                      {"VORKA_ACCEPTMAX", "true"},
                      {"VORKA_ACCEPTSERIES", "true"},
                      {"VORKA_TICKERTOCANDLE", "true"},
                      {"VORKA_MAKEMAX", "true"},
                      {"VORKA_MAKESERIES", "true"},
                      {"VORKA_MAKESOFTCANDLE", "true"},
                      {"BRANO_FluentBitUrl", sink.address()}});
  for (const char* channel : {kCandleChannel, kTickerChannel, kMaxChannel, kSeriesChannel}) {
    ASSERT_TRUE(Subscribed(channel)) << channel << vorka->Stderr();
  }

  // Recent minutes, so that the indicators and the soft candles have history.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::int64_t start = now / (5 * kMinute) * (5 * kMinute) - 10 * kMinute;
  for (int i = 0; i < 10; ++i) {
    Publish(kCandleChannel, CandleJson("BTC-USDT", start + i * kMinute, "2", "20", "e2e",
                                       std::to_string(100 + i % 3)));
  }

  // Whole payloads that are not JSON: the ticker's decoding error shows them.
  const Hostile raw = Joined("|");
  std::vector<Hostile> published;
  for (const std::string channel : {kCandleChannel, kTickerChannel, kMaxChannel, kSeriesChannel}) {
    const std::string tail = R"(USDT","on":")" + channel + R"("})";
    const Hostile payload = {R"({"instID":"BTC)" + raw.raw + tail,
                             R"({"instID":"BTC)" + raw.decoded + tail};
    Publish(channel, payload.raw);
    published.push_back(payload);
  }
  // JSON that decodes to control characters: in an instrument name (refused),
  // in a price (an error line) and in a candle's origin.
  Publish(kTickerChannel, R"({"instID":"BTC\u0001\u001b\u007fUSDT","last":1.5,"ts":1})");
  Publish(kCandleChannel, R"({"instID":"BTC-USDT","period":"1m","Data":[")" +
                              std::to_string(start) +
                              R"(","1\u0001","11","9","10.5","2","20"],"from":"e2e\u0007\u0000"})");
  // Cut at 64 bytes, inside its last character: the service itself logs a
  // byte that is not UTF-8.
  Publish(kMaxChannel, test_support::MaXJson(std::string(63, 'A') + "\\u00e9", "1m", start));

  // The last records, waited for: everything before them has been taken.
  Publish(kTickerChannel, TickerJson("ETH-USDT", start));
  Publish(kCandleChannel, CandleJson("ETH-USDT", start));
  ASSERT_TRUE(Stored("ETH-USDT|tickerInfo")) << vorka->Stderr();
  ASSERT_TRUE(Stored("candle1m|ETH-USDT|ts:" + std::to_string(start))) << vorka->Stderr();
  vorka->Signal(SIGTERM);
  ASSERT_EQ(vorka->WaitExit(30s), 0) << vorka->Stderr();

  const std::string log = vorka->Stderr();
  const fs::path log_path = dir_ / "vorka.log";
  std::ofstream(log_path, std::ios::binary) << log;
  const fs::path errors = dir_ / "check.err";
  auto [status, out] = RunCommand("'" + checker.string() + "' '" + log_path.string() + "' 2>'" +
                                  errors.string() + "'");
  std::ifstream err_in(errors);
  const std::string check_err((std::istreambuf_iterator<char>(err_in)), {});
  ASSERT_EQ(status, 0) << check_err << "\n" << log;

  std::vector<Record> records;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.find(' ');
    records.push_back({line.substr(0, space), FromHex(line.substr(space + 1))});
  }
  // One record a line: none was skipped or merged.
  EXPECT_EQ(records.size(), static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')));
  std::set<std::string> levels;
  for (const Record& r : records) levels.insert(r.level);
  EXPECT_EQ(levels, (std::set<std::string>{"panic", "error", "warning", "info", "debug"})) << log;

  // Each payload comes back byte for byte, its stray bytes as U+FFFD.
  const std::vector<std::string> payloads = Payloads(records);
  for (const Hostile& payload : published) {
    EXPECT_EQ(std::count(payloads.begin(), payloads.end(), payload.decoded), 1) << log;
  }
  // Lines that carry hostile text at each severity.
  const auto has = [&](const std::string& level, const std::string& part) {
    return std::any_of(records.begin(), records.end(), [&](const Record& r) {
      return r.level == level && r.msg.find(part) != std::string::npos;
    });
  };
  EXPECT_TRUE(has("warning", "tickerInfo payload unmarshal err: ")) << log;
  EXPECT_TRUE(has("warning", published[1].decoded)) << log;
  EXPECT_TRUE(has("warning", "tickerInfo refused: instID \"BTC\x01\x1b\x7fUSDT\" holds")) << log;
  EXPECT_TRUE(has("error", "price有问题")) << log;
  EXPECT_TRUE(has("error", std::string("from:e2e\a\0", 10))) << log;
  EXPECT_TRUE(has("warning", "maX refused: instID \"" + std::string(63, 'A') + kFffd + "\"..."))
      << log;
  EXPECT_TRUE(has("panic", " str2:abc\x01" + kFffd + " err:")) << log;
}

}  // namespace
