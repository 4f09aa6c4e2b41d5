/*
 * Runs the service with its metrics endpoint on a local port and checks what that endpoint says
 * against what really happened in the store and at the collector. A test scrapes /metrics as text,
 * picks single samples out of it by exact series name, and also hands the text to promtool as an
 * outside judge of the format. Counters move independently of the store and the collector, so they
 * are polled until they agree, and later checks reuse the scrape that agreed. The packaged
 * dashboard and alert rules are read from the source tree and held against the same text.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <boost/json/parse.hpp>

#include "platform/time/time.h"
#include "support/eventually.h"
#include "support/http_get.h"
#include "support/http_sink.h"
#include "support/idle_connections.h"
#include "support/service_fixture.h"

namespace {

using namespace std::chrono_literals;

using test_support::HttpGet;

// GoogleTest builds a new fixture object for each test, so each one looks for its own free port
// and passes it to the process through VORKA_METRICS_ADDR.
class MetricsEndpointTest : public test_support::ServiceTest {
 protected:
  MetricsEndpointTest() : ServiceTest(test_support::kE2eConfig) {}

  // The value of one sample line ("name{labels} value"), or -1.
  static long long Sample(const std::string& text, const std::string& series) {
    // The leading newline ties the match to the start of a line and the trailing space to the end
    // of the name, so neither a comment line nor a longer name sharing the prefix is taken. Labels
    // must be given exactly as served, in the same order.
    const auto at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    // The 2 skips the newline and the space. Parsing stops at the first character that isn't a
    // digit, so 1.5 would read as 1; use Value for such samples. The -1 above keeps a missing
    // series apart from one that is present at 0.
    return std::stoll(text.substr(at + series.size() + 2));
  }

  // The value of a sample line as a number with a fraction, or -1.
  static double Value(const std::string& text, const std::string& series) {
    const auto at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + series.size() + 2));
  }

  // promtool's verdict on `text`: empty when it finds nothing wrong.
  std::string PromtoolProblems(const std::string& text) {
    // This promtool check reads standard input, so the file is attached by a shell redirection,
    // while "check rules " takes the file name as an argument.
    return Promtool("check metrics < ", "metrics.txt", text);
  }

  // promtool `check_and_file` on a file holding `text`: empty when it finds nothing wrong.
  std::string Promtool(const std::string& check_and_file, const std::string& name,
                       const std::string& text) {
    const auto file = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the text is completely on
    // disk before promtool opens the file.
    std::ofstream(file) << text;
    // popen captures standard output only, so error output is merged into it to have the
    // complaints in the test's message.
    const std::string command = "promtool " + check_and_file + file.string() + " 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "promtool could not be run";
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    // The output is read to its end before pclose, so promtool can't block on a full pipe. The
    // status is the raw wait status: on Linux an exit code of 1 shows as 256, and a shell that
    // can't find promtool as 32512, which also counts as a problem.
    const int status = ::pclose(pipe);
    return status == 0 ? "" : "status " + std::to_string(status) + ": " + out;
  }

  // Every subscription on, so that each channel's metrics are there.
  std::map<std::string, std::string> AllChannels() const {
    return {{"VORKA_METRICS_ADDR", "127.0.0.1:" + std::to_string(port_)},
            {"VORKA_ACCEPTTICKER", "true"},
            {"VORKA_ACCEPTCANDLE", "true"},
            {"VORKA_ACCEPTMAX", "true"},
            {"VORKA_ACCEPTSERIES", "true"}};
  }
  // The tests wait for a subscription on each of these, so a channel added here also needs its
  // switch in AllChannels.
  static constexpr const char* kChannels[] = {"tickerInfo|publish", "allCandles|publish",
                                              "allMaxes|publish", "allSeriesInfo|publish"};

  const int port_ = test_support::FreePort();
};

std::string FileText(const std::string& path) {
  // A file that can't be opened yields an empty string and no error, so callers need their own
  // check that something was read.
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The metric names a packaged file refers to.
std::set<std::string> MetricNames(const std::string& text) {
  // Labels and operators end a match, so a query on a histogram gives its full series name, suffix
  // included, which is how it is served. The set folds repeated mentions into one.
  static const std::regex kName(R"(\b(vorka|process)_[a-z_]+)");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kName);
       it != std::sregex_iterator(); ++it) {
    names.insert(it->str());
  }
  return names;
}

// The dashboard's queries as recording rules, so that promtool parses each one.
std::string DashboardQueriesAsRules(const std::string& dashboard) {
  std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
  int n = 0;
  const boost::json::value parsed = boost::json::parse(dashboard);
  for (const auto& panel : parsed.at("panels").as_array()) {
    if (!panel.as_object().contains("targets")) continue;
    for (const auto& target : panel.at("targets").as_array()) {
      std::string expr(target.at("expr").as_string());
      // Grafana fills in these variables before it sends a query, but promtool would reject them.
      // For example, [$__rate_interval] becomes [5m]. The inner loop ends because neither
      // replacement contains the text it replaces.
      for (const auto& [from, to] :
           {std::pair<std::string, std::string>{"$__rate_interval", "5m"}, {"$instance", ".*"}}) {
        for (auto at = expr.find(from); at != std::string::npos; at = expr.find(from)) {
          expr.replace(at, from.size(), to);
        }
      }
      // The query goes into a double-quoted YAML string, where quotes and backslashes need
      // escaping: {store="local"} becomes {store=\"local\"}.
      std::string quoted;
      for (char c : expr) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      // The running number gives each rule a name of its own, dashboard:query0, dashboard:query1
      // and so on, across all panels.
      rules += "      - record: dashboard:query" + std::to_string(n++) + "\n        expr: \"" +
               quoted + "\"\n";
    }
  }
  return rules;
}

TEST_F(MetricsEndpointTest, CountsWhatWasReceivedAndStoredAndReportsHealth) {
  auto vorka = Start({{"VORKA_METRICS_ADDR", "127.0.0.1:" + std::to_string(port_)}});
  ASSERT_TRUE(Subscribed(test_support::kCandleChannel)) << vorka->Stderr();
  ASSERT_TRUE(test_support::Eventually([&] { return HttpGet(port_, "/healthz").status == 200; }))
      << vorka->Stderr();

  constexpr std::int64_t kStart = 1'700'000'040'000;
  constexpr int kCandles = 5;
  for (int i = 0; i < kCandles; ++i) {
    Publish(test_support::kCandleChannel, test_support::CandleJson("BTC-USDT", kStart + i * 60000));
  }
  // This candle repeats the first one's time but is refused, so it adds to the refused count and
  // leaves both the stored count and the sorted set at five.
  Publish(test_support::kCandleChannel, test_support::CandleJson("BTC-USDT", kStart, "0", "0"));
  // 70 KiB is 71680 bytes, enough to be turned away for its size, so it is counted as too_large
  // and not as undecodable.
  Publish(test_support::kCandleChannel, std::string(70 * 1024, 'x'));
  // Every candle indexed: its SET, the reference's read and its ZADD are done.
  ASSERT_TRUE(test_support::Eventually([&] {
    return local_cli_.Command({"ZCARD", "candle1m|BTC-USDT|sortedSet"}).integer == kCandles;
  })) << vorka->Stderr();

  std::string text;
  // The counters are read over HTTP, apart from the store, and may trail it, so they are polled
  // too. The text of the successful scrape is kept and serves the checks below, which therefore
  // describe one moment.
  ASSERT_TRUE(test_support::Eventually([&] {
    text = HttpGet(port_, "/metrics").body;
    return Sample(text, "vorka_candles_stored_total") == kCandles &&
           Sample(text, "vorka_candles_refused_total") == 1;
  })) << text;
  // Received counts messages before they are judged: five good candles, the refused one and the
  // oversized one make seven.
  EXPECT_EQ(Sample(text, R"(vorka_messages_received_total{channel="allCandles|publish"})"),
            kCandles + 2);
  EXPECT_EQ(Sample(text, R"(vorka_payloads_refused_total{reason="too_large"})"), 1);
  EXPECT_EQ(Sample(text, "vorka_candles_lost_total"), 0);
  // A lower bound of 20 for five candles, because other commands to the local store count here as
  // well.
  EXPECT_GE(Sample(text, R"(vorka_store_commands_total{store="local"})"), 4 * kCandles);
  EXPECT_EQ(Sample(text, R"(vorka_subscription_up{channel="allCandles|publish"})"), 1);
  EXPECT_EQ(PromtoolProblems(text), "");

  // Only the local store goes down, so the 503 must name it. An unknown path still answers 404
  // while the service is unhealthy.
  local_.Stop();
  const auto down = HttpGet(port_, "/healthz");
  EXPECT_EQ(down.status, 503);
  EXPECT_NE(down.body.find("local store"), std::string::npos) << down.body;
  EXPECT_EQ(HttpGet(port_, "/nothing").status, 404);

  // A health probe still waiting for the store is no work a stop waits for.
  vorka->Signal(SIGTERM);
  EXPECT_EQ(vorka->WaitExit(10s), std::optional<int>(0));
  EXPECT_NE(vorka->Stderr().find("stopped: the work in hand is done"), std::string::npos)
      << vorka->Stderr();
}

TEST_F(MetricsEndpointTest, HealthAnswersWhileIdleConnectionsFloodTheEndpoint) {
  constexpr std::size_t kIdle = 1'000;
  // This process holds the client end of a thousand connections, with 200 descriptors to spare for
  // the rest. The limit is raised before Start because a child process inherits it.
  ASSERT_TRUE(test_support::RaiseOpenFileLimit(kIdle + 200));
  auto vorka = Start({{"VORKA_METRICS_ADDR", "127.0.0.1:" + std::to_string(port_)}});
  ASSERT_TRUE(test_support::Eventually([&] { return HttpGet(port_, "/healthz").status == 200; }))
      << vorka->Stderr();
  test_support::IdleConnections idle(static_cast<unsigned short>(port_), kIdle);
  // At once, not after the idle ones time out.
  EXPECT_EQ(HttpGet(port_, "/healthz").status, 200);
  // The test never closes these connections itself while it waits, so the count can only reach 0
  // when the service drops them.
  EXPECT_TRUE(test_support::Eventually([&] { return idle.StillOpen() == 0; })) << idle.StillOpen();
}

// Before anything arrives every counter is there at 0, each channel's among
// them; the caps are the process's whatever the threads; and every metric the
// packaged dashboard and alert rules name is there, in queries that parse.
TEST_F(MetricsEndpointTest, AFreshStartShowsEveryCounterTheCapsAndWhatTheDashboardNames) {
  auto env = AllChannels();
  env.insert({{"VORKA_THREADS", "3"},
              {"VORKA_MAX_CANDLES_IN_PROCESS", "500"},
              {"VORKA_SHIP_IN_FLIGHT", "7"},
              {"gitCommitID", "c0ffee"}});
  auto vorka = Start(env);
  std::string text;
  ASSERT_TRUE(test_support::Eventually([&] {
    const auto got = HttpGet(port_, "/metrics");
    text = got.body;
    return got.status == 200;
  })) << vorka->Stderr();
  EXPECT_EQ(PromtoolProblems(text), "");

  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("# TYPE ") || !line.ends_with(" counter")) continue;
    // The name is what remains without the 7 characters of "# TYPE " and the 8 of " counter": a
    // line of 30 characters leaves the 15 of vorka_rsi_total.
    const std::string name = line.substr(7, line.size() - 7 - 8);
    EXPECT_TRUE(text.find("\n" + name + "{") != std::string::npos ||
                text.find("\n" + name + " ") != std::string::npos)
        << name << " has no sample\n"
        << text;
  }
  // These are exact series, labels included. One that is missing reads as -1 and fails the
  // comparison with 0 below, so the list checks presence as well as value. Histograms are
  // represented by their _count.
  std::vector<std::string> zero = {
      "vorka_candles_stored_total",
      "vorka_candles_lost_total",
      "vorka_candles_refused_total",
      "vorka_shipments_sent_total",
      "vorka_shipments_failed_total",
      R"(vorka_ship_records_total{result="shipped"})",
      R"(vorka_ship_records_total{result="lost"})",
      "vorka_records_other_instance_total",
      "vorka_soft_candles_total",
      "vorka_candle_store_duration_seconds_count",
      "vorka_indicator_lateness_seconds_count",
      "vorka_collector_request_duration_seconds_count",
      R"(vorka_store_command_duration_seconds_count{store="local",command="SET"})",
      R"(vorka_store_command_duration_seconds_count{store="local",command="other"})"};
  for (const char* reason : {"too_large", "undecodable", "bad_key"}) {
    zero.push_back(std::string(R"(vorka_payloads_refused_total{reason=")") + reason + "\"}");
  }
  for (const char* c : {"2xx", "3xx", "4xx", "5xx", "none"}) {
    zero.push_back(std::string(R"(vorka_collector_requests_total{class=")") + c + "\"}");
  }
  for (const char* result : {"made", "shortfall", "failed"}) {
    for (const char* family : {"vorka_moving_averages_total", "vorka_rsi_total"}) {
      zero.push_back(std::string(family) + R"({result=")" + result + "\"}");
    }
  }
  for (const char* channel : kChannels) {
    const std::string label = std::string(R"({channel=")") + channel + "\"}";
    zero.push_back("vorka_messages_received_total" + label);
    zero.push_back("vorka_subscriptions_lost_total" + label);
    zero.push_back("vorka_messages_dropped_total" + label);
    // Whether the subscription is already up at this scrape depends on timing, so 0 and 1 are both
    // fine and only a missing series fails. The same goes for the upstream connections below.
    EXPECT_GE(Sample(text, "vorka_subscription_up" + label), 0) << channel;
    EXPECT_GE(
        Sample(text, std::string(R"(vorka_store_connections_total{store="upstream",channel=")") +
                         channel + "\"}"),
        0)
        << channel;
  }
  for (const std::string& series : zero) EXPECT_EQ(Sample(text, series), 0) << series;

  // Process totals: with 3 threads each handling thread waits at its part.
  EXPECT_EQ(Sample(text, R"(vorka_cap{name="candles_in_process"})"), 500);
  EXPECT_EQ(Sample(text, R"(vorka_cap{name="moving_averages_in_process"})"), 10000);
  EXPECT_EQ(Sample(text, R"(vorka_cap{name="tickers_in_process"})"), 10000);
  EXPECT_EQ(Sample(text, R"(vorka_cap{name="ship_queue_records"})"), 10000);
  EXPECT_EQ(Sample(text, R"(vorka_cap{name="ship_in_flight"})"), 7);
  EXPECT_NE(text.find("\nvorka_build_info{version=\""), std::string::npos) << text;
  EXPECT_NE(text.find(",commit=\"c0ffee\"} 1\n"), std::string::npos) << text;
  EXPECT_GT(Value(text, "process_resident_memory_bytes"), 0);
  EXPECT_GT(Value(text, "process_open_fds"), 0);
  EXPECT_GT(Value(text, "process_max_fds"), 0);
  EXPECT_GT(Value(text, "process_start_time_seconds"), 0);
  // A fresh process may not have used measurable processor time yet, so zero is accepted here,
  // unlike for the values above.
  EXPECT_GE(Value(text, "process_cpu_seconds_total"), 0);

  const std::string packaging = std::string(VORKA_SOURCE_DIR) + "/packaging/";
  const std::string dashboard = FileText(packaging + "grafana-dashboard.json");
  const std::string alerts = FileText(packaging + "vorka-alerts.yml");
  std::set<std::string> named = MetricNames(dashboard);
  named.merge(MetricNames(alerts));
  // Guards the loop below, which would pass without checking anything if the files were empty or
  // the pattern stopped matching.
  EXPECT_GT(named.size(), 20u);
  for (const std::string& name : named) {
    EXPECT_TRUE(text.find("\n" + name + "{") != std::string::npos ||
                text.find("\n" + name + " ") != std::string::npos)
        << name << " is named by the dashboard or the alerts but not served";
  }
  EXPECT_EQ(Promtool("check rules ", "dashboard-rules.yml", DashboardQueriesAsRules(dashboard)),
            "");
}

// After a run with every feature on, "made" is what was stored (moving
// averages) or shipped (RSI), the records shipped are those the collector
// received, short series are counted apart, and every histogram has
// observations.
TEST_F(MetricsEndpointTest, AfterARunMadeIsWhatWasStoredAndEveryHistogramHasObservations) {
  test_support::HttpSink sink;
  auto env = AllChannels();
  for (const char* name :
       {"VORKA_TICKERTOCANDLE", "VORKA_MAKEMAX", "VORKA_MAKESERIES", "VORKA_MAKESOFTCANDLE"}) {
    env[name] = "true";
  }
  env["BRANO_FluentBitUrl"] = sink.address();
  auto vorka = Start(env);
  for (const char* channel : kChannels) ASSERT_TRUE(Subscribed(channel)) << vorka->Stderr();

  // 30 minutes of BTC-USDT on whole 5-minute periods: six 5m soft candles,
  // too few for any of their averages, which are re-made every minute.
  constexpr std::int64_t kMinute = 60'000;
  const std::int64_t now = platform::time::Now().UnixMillis();
  // With now at 1700000123456 this gives 1699997700000, a multiple of 300000. The thirty minutes
  // end at least ten minutes before now, so all the candles lie in the past yet are recent.
  const std::int64_t start = (now - 40 * kMinute) / (5 * kMinute) * (5 * kMinute);
  constexpr int kMinutes = 30;
  for (int i = 0; i < kMinutes; ++i) {
    Publish(test_support::kCandleChannel,
            test_support::CandleJson("BTC-USDT", start + i * kMinute));
  }
  // The ticker and the upstream average use ETH-USDT, so the BTC-USDT keys counted below come from
  // this service's own computations alone.
  Publish(test_support::kTickerChannel, test_support::TickerJson("ETH-USDT", now));
  Publish(test_support::kMaxChannel, test_support::MaXJson("ETH-USDT", "1m", start));
  const std::int64_t last = start + (kMinutes - 1) * kMinute;
  // The thirty-candle average of the last minute needs the whole run, so it marks the point from
  // which the counters are worth comparing.
  ASSERT_TRUE(Stored("ma30|candle1m|BTC-USDT|ts:" + std::to_string(last), std::chrono::seconds(60)))
      << vorka->Stderr();

  const auto computed_ma_keys = [&] {
    long long n = 0;
    for (const auto& key : local_cli_.Command({"KEYS", "ma*|candle*|BTC-USDT|ts:*"}).elements) {
      // A stored average also has a reference key that fits the pattern, and counting it would
      // double the number. The sorted sets don't match because their names have no ts: part.
      if (!key.str.ends_with("|refer")) ++n;
    }
    return n;
  };
  const auto rsi_records = [&] {
    long long n = 0;
    for (const auto& [target, record] : sink.Records()) {
      if (target.starts_with("/gorvane.log.rsi.")) ++n;
    }
    return n;
  };
  std::string text;
  // Counters, store keys and received records are read one after another while work may still be
  // going on, so a single comparison could catch them out of step. The condition is retried until
  // all three pairs agree in one round, and the tests for more than zero keep it from passing
  // before anything was made.
  ASSERT_TRUE(test_support::Eventually(
      [&] {
        text = HttpGet(port_, "/metrics").body;
        const long long made = Sample(text, R"(vorka_moving_averages_total{result="made"})");
        const long long rsi_made = Sample(text, R"(vorka_rsi_total{result="made"})");
        const long long shipped = Sample(text, R"(vorka_ship_records_total{result="shipped"})");
        return made > 0 && made == computed_ma_keys() && rsi_made > 0 &&
               rsi_made == rsi_records() && shipped > 0 &&
               shipped == static_cast<long long>(sink.Records().size());
      },
      std::chrono::seconds(60)))
      << text << "\nMA keys " << computed_ma_keys() << ", RSI records " << rsi_records()
      << ", records received " << sink.Records().size();
  // These checks use the scrape on which the totals agreed. Shortfalls are expected, since the
  // early minutes and the six five-minute candles have too little history, but they must not be
  // counted as failures.
  EXPECT_EQ(Sample(text, R"(vorka_ship_records_total{result="lost"})"), 0);
  EXPECT_GT(Sample(text, R"(vorka_moving_averages_total{result="shortfall"})"), 0);
  EXPECT_GT(Sample(text, R"(vorka_rsi_total{result="shortfall"})"), 0);
  EXPECT_EQ(Sample(text, R"(vorka_moving_averages_total{result="failed"})"), 0);
  EXPECT_EQ(Sample(text, R"(vorka_rsi_total{result="failed"})"), 0);
  // The upstream average is stored, and is no computation of this service.
  EXPECT_TRUE(Stored("ma7|candle1m|ETH-USDT|ts:" + std::to_string(start)));

  for (const std::string histogram :
       {"vorka_candle_store_duration_seconds", "vorka_collector_request_duration_seconds",
        "vorka_indicator_lateness_seconds"}) {
    EXPECT_GT(Sample(text, histogram + "_count"), 0) << histogram;
    // The sum is in fractions of a second, so it is read with Value: Sample would turn 0.004 into
    // 0.
    EXPECT_GT(Value(text, histogram + "_sum"), 0) << histogram;
  }
  // SET and ZADD come from storing, ZREVRANGEBYSCORE and MGET from reading back the history. Each
  // must be counted under its own label and not under "other".
  for (const char* command : {"SET", "ZADD", "ZREVRANGEBYSCORE", "MGET"}) {
    EXPECT_GT(
        Sample(text, std::string(
                         R"(vorka_store_command_duration_seconds_count{store="local",command=")") +
                         command + "\"}"),
        0)
        << command;
  }
  EXPECT_EQ(PromtoolProblems(text), "");
}

}  // namespace
