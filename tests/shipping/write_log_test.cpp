/*
 * Checks a record's way from producer to collector: PushToWriteLogChan gives it an id, a tag and a
 * JSON body and offers it to a bounded queue, and WriteLogProcess takes from that queue, posts to
 * the collector's address and prints one line per request. Both are coroutines on the fixture's
 * io_context, so they advance only while a test runs that loop. Tests mostly wait for printed
 * lines, since a line holds the outcome of its request. A test that needs another queue or HTTP
 * client installs it before it starts the consumer.
 */
#include "shipping/write_log.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics/service_metrics.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "records/candle.h"
#include "records/max.h"
#include "records/rsi.h"
#include "records/util.h"
#include "shipping/ship_queue.h"
#include "shipping/shipping.h"
#include "support/file_text.h"
#include "support/http_sink.h"
#include "support/log_capture.h"
#include "support/redis_server.h"
#include "support/run_async.h"
#include "support/scoped_env.h"
#include "support/test_certificates.h"

namespace core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::json::Value;
using platform::metrics::Counter;
using test_support::HttpSink;

// Sends standard output to a temporary file while alive.
class StdoutCapture {
 public:
  StdoutCapture() : file_(std::tmpfile()), saved_(::dup(STDOUT_FILENO)) {
    // Text buffered before the capture must go to the real output; without the flush it would end
    // up in the file.
    std::fflush(stdout);
    ::dup2(fileno(file_), STDOUT_FILENO);
  }
  // Does nothing more if the test has already called Stop, which sets saved_ to -1.
  ~StdoutCapture() { Stop(); }
  // A copy would restore and close the same descriptor and file a second time.
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Can be polled while the capture runs, but sees only what has left the stdio buffer. Not to be
  // called after Stop, which closes the file.
  std::string Text() const { return test_support::ReadFromStart(fileno(file_)); }
  // Restores standard output and returns what was written meanwhile.
  std::string Stop() {
    if (saved_ >= 0) {
      // Flushed while the descriptor still points at the file, or the last lines would appear on
      // the real output and be missing from the result.
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
      // Read before the close, because a tmpfile is deleted when it is closed.
      text_ = Text();
      std::fclose(file_);
    }
    return text_;
  }

 private:
  std::FILE* file_;
  // Duplicate of the original standard output, or -1 once it has been restored.
  int saved_;
  // Empty until Stop fills it; later calls of Stop return it again.
  std::string text_;
};

// Returns only lines that end in a newline, so a test that waits for a count does not act on a
// half-written line: "a\nb" gives just "a".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  return lines;
}

// From says 5m while Period is 1m, so an id or tag built from the wrong field would fail the
// checks.
Candle MakeCandle(std::vector<Value> data) {
  Candle c;
  c.InstID = "BTC-USDT";
  c.Period = "1m";
  c.From = "soft|BTC-USDT|5m";
  c.Data = std::move(data);
  return c;
}

// All values are text, with the start time first and the close fifth; the close can be replaced to
// give a candle that parses but cannot be encoded.
std::vector<Value> CandleData(const char* close = "10.5") {
  return {Value("1700000000000"),
          Value("10"),
          Value("11"),
          Value("9"),
          Value(close),
          Value("2"),
          Value("20"),
          Value("0"),
          Value("1")};
}

MaX MakeMaX() {
  MaX m;
  m.InstID = "BTC-USDT";
  m.Period = "1m";
  m.Ts = 1700000000000;
  m.Count = 7;
  m.AvgVal = 10.25;
  m.Data = std::vector<Value>{Value(std::int64_t{1700000000000}), Value(10.25), Value(7.0)};
  return m;
}

// The default 255 is ff in hexadecimal, the form in which the time enters the id.
Rsi MakeRsi(std::int64_t ts = 255) {
  Rsi r;
  r.InstID = "BTC-USDT";
  r.Period = "1m";
  r.Ts = ts;
  r.Count = 14;
  r.RsiVol = 61.5;
  return r;
}

StockRsi MakeStockRsi() {
  StockRsi s;
  s.InstID = "ETH-USDT";
  s.Period = "5m";
  // Negative, to show that the id keeps the sign in front of the hexadecimal digits.
  s.Ts = -255;
  s.Count = 14;
  s.KVol = s.DVol = 0.25;
  s.Confirm = true;
  return s;
}

// Decodes records of the other kinds as an Rsi too, since only the id is read. The check is an
// EXPECT because a fatal assertion cannot be used in a function that returns a value.
std::string IdInBody(const std::string& body) {
  Rsi any;  // every shipped record leads with "_id"
  EXPECT_TRUE(platform::json::Decode(body, any).ok()) << body;
  return any.Id;
}

class WriteLogTest : public ::testing::Test {
 protected:
  // 100 places are more than any test here fills, so records are dropped only where a test chooses
  // a smaller queue.
  WriteLogTest() {
    UseQueueOf(100);
    env_.Set("BRANO_FluentBitUrl", sink_.address()).Set("APP_ENV", "shipEnv");
  }

  // Call it before StartConsumer and before the first push: the previous queue is destroyed
  // together with what it holds.
  void UseQueueOf(std::size_t bound) {
    shipping_.queue = std::make_unique<ShipQueue>(io_.get_executor(), bound);
  }

  // Pushes `record` and returns what the shipping queue received.
  template <typename R>
  std::shared_ptr<const WriteLog> Take(R& record) {
    // The record is passed by reference, so the caller can also see the id that the push writes on
    // it. No consumer may be running, or it could take the record first.
    EXPECT_TRUE(test_support::RunAsync(io_, PushToWriteLogChan(shipping_, record)).ok());
    EXPECT_EQ(shipping_.queue->size(), 1u);
    return shipping_.queue->Take(std::numeric_limits<std::size_t>::max());
  }

  // Starts the consumer loop, as start-up does.
  void StartConsumer() { asio::co_spawn(io_, WriteLogProcess(shipping_), asio::detached); }

  // Returns when the push has finished, not when the record has shipped. The record and the queue
  // are passed as parameters, which live in the coroutine's frame; captures would belong to the
  // lambda object instead.
  template <typename R>
  void Push(R record) {
    test_support::RunAsync(io_, [](Shipping& shipping, R r) -> asio::awaitable<void> {
      co_await PushToWriteLogChan(shipping, r);
    }(shipping_, std::move(record)));
  }

  // Runs the loop until `done` holds.
  void RunUntil(std::function<bool()> done) {
    // The short sleep gives the loop back to the consumer between two looks at the condition.
    test_support::RunAsync(io_, [](std::function<bool()> done) -> asio::awaitable<void> {
      while (!done()) co_await test_support::SleepFor(2ms);
    }(std::move(done)));
  }
  void RunUntilShipped(const StdoutCapture& out, std::size_t lines) {
    // At least, not exactly: several lines may be printed between two looks.
    RunUntil([&] { return Lines(out.Text()).size() >= lines; });
  }

  HttpSink sink_;
  test_support::ScopedEnv env_;
  test_support::LogCapture log_;
  // Declared before shipping_, which is built from its executor.
  asio::io_context io_;
  Shipping shipping_{io_.get_executor()};
};

TEST_F(WriteLogTest, EachProducerSetsIdentityTagAndBody) {
  Candle candle = MakeCandle(CandleData());
  auto shipped = Take(candle);
  // Instrument, period and start time, joined without separators.
  const std::string candle_id = HashString("BTC-USDT1m1700000000000");
  EXPECT_EQ(candle.Id, candle_id);  // written on the record it was given
  EXPECT_EQ(shipped->Id, candle_id);
  EXPECT_EQ(shipped->Tag, "gorvane.log.candle.1m");
  // The body is the typed copy: prices parsed, the raw array left out.
  EXPECT_EQ(shipped->Content, platform::json::Encode(*ToStruct(candle).first));
  EXPECT_NE(shipped->Content.find(R"("Data":null)"), std::string::npos) << shipped->Content;
  EXPECT_NE(shipped->Content.find(R"("close":10.5)"), std::string::npos) << shipped->Content;
  EXPECT_EQ(IdInBody(shipped->Content), candle_id);

  MaX max = MakeMaX();
  shipped = Take(max);
  // Here the parts are separated by bars, and the count is one of them.
  const std::string max_id = HashString("BTC-USDT|1m|1700000000000|7");
  EXPECT_EQ(shipped->Id, max_id);
  EXPECT_EQ(shipped->Tag, "gorvane.log.maX.1m");
  EXPECT_EQ(shipped->Content, platform::json::Encode(max));
  EXPECT_EQ(IdInBody(shipped->Content), max_id);

  Rsi rsi = MakeRsi(255);
  shipped = Take(rsi);
  // The time is hexadecimal and the count follows a bar: 255 and 14 give "ff|14".
  EXPECT_EQ(shipped->Id, HashString("BTC-USDT1mff|14"));
  EXPECT_EQ(shipped->Tag, "gorvane.log.rsi.1m");
  EXPECT_EQ(shipped->Content, platform::json::Encode(rsi));
  EXPECT_EQ(IdInBody(shipped->Content), shipped->Id);

  StockRsi stock = MakeStockRsi();
  shipped = Take(stock);
  // Unlike the Rsi id, this one leaves the count out.
  EXPECT_EQ(shipped->Id, HashString("ETH-USDT5m-ff"));
  EXPECT_EQ(shipped->Tag, "gorvane.log.stockRsi.5m");
  EXPECT_EQ(IdInBody(shipped->Content), shipped->Id);
  EXPECT_NE(shipped->Content.find(R"("kVol":0.25,"dVol":0.25,"confirm":true)"), std::string::npos);
}

TEST_F(WriteLogTest, RecordThatCannotBeEncodedShipsAnEmptyBodyAndSaysWhy) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Rsi rsi = MakeRsi();
  rsi.RsiVol = nan;
  StockRsi stock = MakeStockRsi();
  stock.DVol = -inf;
  // The text "nan" parses as a number, so the typed copy is made and the failure comes only at
  // encoding, as JSON has no form for NaN or infinity.
  Candle candle = MakeCandle(CandleData("nan"));
  MaX max = MakeMaX();
  max.AvgVal = inf;

  // Each Take empties the queue again before the next one pushes, so its check for a single
  // waiting record holds.
  for (const auto& shipped : {Take(rsi), Take(stock), Take(candle), Take(max)}) {
    EXPECT_EQ(shipped->Content, "") << shipped->Tag;
    EXPECT_FALSE(shipped->Id.empty()) << shipped->Tag;
  }
  // Two, because a StockRsi that fails to encode is logged with the same words as an Rsi.
  EXPECT_EQ(log_.Count("PushToWriteLog json marshal rsi err: "), 2);
  EXPECT_EQ(log_.Count("PushToWriteLog json marshal candle err: "), 1);
  EXPECT_EQ(log_.Count("PushToWriteLog json marshal max err: "), 1);
}

TEST_F(WriteLogTest, CandleWithoutATypedFormIsLoggedAndNotShipped) {
  const std::vector<std::optional<std::vector<Value>>> bad = {
      std::nullopt,
      std::vector<Value>{},
      std::vector<Value>{Value(1.7e12), Value("10"), Value("11"), Value("9"), Value("10.5"),
                         Value("2"), Value("20")},              // start not text
      std::vector<Value>{Value("1700000000000"), Value("10")},  // too short
      std::vector<Value>{Value("17x"), Value("10"), Value("11"), Value("9"), Value("10.5"),
                         Value("2"), Value("20")},  // start not a number
  };
  for (const auto& data : bad) {
    Candle candle = MakeCandle({});
    candle.Data = data;
    // The producer gets an error here, whereas a record that merely fails to encode is pushed with
    // success and an empty body.
    const auto err = test_support::RunAsync(io_, PushToWriteLogChan(shipping_, candle));
    EXPECT_FALSE(err.ok());
  }
  EXPECT_EQ(log_.Count("PushToWriteLog skipped candle: "), static_cast<int>(bad.size()));
  EXPECT_EQ(shipping_.queue->size(), 0u);
}

TEST_F(WriteLogTest, ShipsEachRecordToTheCollectorAndPrintsOneLine) {
  StartConsumer();
  // Opened before the first push, because that is what first runs the loop and with it the
  // consumer.
  StdoutCapture out;
  Push(MakeRsi());
  Push(MakeMaX());
  RunUntilShipped(out, 2);
  // Standard output is restored before the checks, so a failure report is not written into the
  // capture file.
  const std::vector<std::string> lines = Lines(out.Stop());

  const auto requests = sink_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/gorvane.log.rsi.1m");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(IdInBody(requests[0].body), HashString("BTC-USDT1mff|14"));
  EXPECT_EQ(requests[1].target, "/gorvane.log.maX.1m");
  EXPECT_EQ(IdInBody(requests[1].body), HashString("BTC-USDT|1m|1700000000000|7"));

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "requested, response: http://" + sink_.address() + "/gorvane.log.rsi.1m " +
                          requests[0].body + " 201 Created (Content-Length: 0)");
  EXPECT_EQ(log_.Count("start writelog: gorvane.log.rsi.1m " + HashString("BTC-USDT1mff|14")), 1);
  // The test sets neither field: both are filled from the environment.
  EXPECT_EQ(shipping_.collector_url, sink_.address());
  EXPECT_EQ(shipping_.env, "shipEnv");
}

// Requests go out no sooner than 5 ms apart; what waits meanwhile goes as one
// JSON array per tag, oldest tag first, and a lone record as it is.
TEST_F(WriteLogTest, RecordsWaitingForThePaceShareOneRequestPerTag) {
  // A pace long enough that every producer has queued its record during it,
  // however slow the machine.
  env_.Set("VORKA_SHIP_PACE_MS", "100");
  // The counters are shared by the whole process, so tests compare differences and not absolute
  // values.
  const std::uint64_t shipped_before = Metrics().records_shipped.Value();
  StartConsumer();
  StdoutCapture out;
  const auto start = std::chrono::steady_clock::now();
  Push(MakeRsi(0));
  // The first record must have gone out alone before the others are queued, or it could be joined
  // with them.
  RunUntil([&] { return !sink_.Requests().empty(); });
  std::vector<asio::awaitable<void>> producers;
  for (int i = 1; i < 7; ++i) {
    // The coroutine body starts only later, when the loop runs it, and the lambda object is gone
    // by then; hence parameters and no captures.
    producers.push_back([](Shipping& shipping, int i) -> asio::awaitable<void> {
      // Records 1, 3 and 5 are MaX and 2, 4 and 6 are Rsi, so the maX tag has waited longest and
      // its array goes first.
      if (i % 2 == 0) {
        Rsi rsi = MakeRsi(i);
        co_await PushToWriteLogChan(shipping, rsi);
      } else {
        MaX max = MakeMaX();
        max.Ts += i;
        co_await PushToWriteLogChan(shipping, max);
      }
    }(shipping_, i));
  }
  test_support::RunAllAsync(io_, std::move(producers));
  RunUntil([&] { return sink_.Records().size() >= 7; });
  const auto requests = sink_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The first record was alone: sent as the object it is.
  EXPECT_EQ(requests[0].target, "/gorvane.log.rsi.1m");
  EXPECT_EQ(requests[0].body.front(), '{');
  EXPECT_EQ(requests[1].target, "/gorvane.log.maX.1m");
  EXPECT_EQ(requests[1].records.size(), 3u);
  EXPECT_EQ(requests[1].body.front(), '[');
  EXPECT_EQ(requests[2].target, "/gorvane.log.rsi.1m");
  EXPECT_EQ(requests[2].records.size(), 3u);
  // Starts are 100 ms apart and the clock was read before the first push, so the third request
  // comes at 200 ms or later.
  EXPECT_GE(requests[2].at - start, 200ms);  // two pauses
  for (const auto& [target, record] : sink_.Records()) EXPECT_FALSE(IdInBody(record).empty());
  RunUntilShipped(out, 3);
  EXPECT_EQ(log_.Count("start writelog: "), 7);
  // Counted as records, not requests.
  EXPECT_EQ(Metrics().records_shipped.Value() - shipped_before, 7u);
}

// A full queue costs the records offered to it, never the producer's time:
// each push returns at once, with no consumer running, and the drops are
// counted per tag. What was queued still ships.
TEST_F(WriteLogTest, RecordsOfferedToAFullQueueAreDroppedAtOnceAndCounted) {
  UseQueueOf(2);
  Counter& rsi_dropped = ShipmentsDropped("gorvane.log.rsi.1m");
  Counter& max_dropped = ShipmentsDropped("gorvane.log.maX.1m");
  const std::uint64_t rsi_before = rsi_dropped.Value();
  const std::uint64_t max_before = max_dropped.Value();
  for (int i = 0; i < 5; ++i) {
    Rsi rsi = MakeRsi(i);
    // Done as soon as the loop has run what was ready: nothing waits.
    auto push = PushToWriteLogChan(shipping_, rsi);
    bool done = false;
    asio::co_spawn(io_, std::move(push), [&](std::exception_ptr, platform::Error) { done = true; });
    // A loop that ran out of work earlier is stopped, and poll would then return without running
    // anything.
    io_.restart();
    // Runs what is ready and does not block, so a push that waited for room would leave done
    // false.
    io_.poll();
    EXPECT_TRUE(done) << i;
  }
  // Dropped although it is the first of its tag: the bound is on the whole queue, not on each tag.
  Push(MakeMaX());
  EXPECT_EQ(shipping_.queue->size(), 2u);
  EXPECT_EQ(shipping_.waiting.value(), 2u);
  // Five offers for two places leave three dropped, records 2, 3 and 4.
  EXPECT_EQ(rsi_dropped.Value() - rsi_before, 3u);
  EXPECT_EQ(max_dropped.Value() - max_before, 1u);
  // The line is logged for accepted records only, here records 0 and 1.
  EXPECT_EQ(log_.Count("start writelog: "), 2);

  StartConsumer();
  StdoutCapture out;
  // One line is enough, since both records have the same tag and travel in one request.
  RunUntilShipped(out, 1);
  ASSERT_EQ(sink_.Records().size(), 2u);
  EXPECT_EQ(IdInBody(sink_.Records()[0].second), HashString("BTC-USDT1m0|14"));
  EXPECT_EQ(IdInBody(sink_.Records()[1].second), HashString("BTC-USDT1m1|14"));
  EXPECT_EQ(shipping_.waiting.value(), 0u);
}

// A refused connection or a refusing answer costs the record, counted as lost.
TEST_F(WriteLogTest, CollectorDownCostsTheRecordAndTheServiceGoesOn) {
  const std::string down = "127.0.0.1:" + std::to_string(test_support::FreePort());
  env_.Set("BRANO_FluentBitUrl", down);
  Counter& shipped = Metrics().records_shipped;
  Counter& lost = Metrics().records_lost;
  const std::uint64_t shipped_before = shipped.Value();
  const std::uint64_t lost_before = lost.Value();
  StartConsumer();
  StdoutCapture out;
  Push(MakeRsi(1));
  // Waits for the outcome before the next push, so the two records cannot share a request and the
  // failures are counted one by one.
  RunUntilShipped(out, 1);
  Push(MakeRsi(2));
  RunUntilShipped(out, 2);
  EXPECT_EQ(log_.Count("dial tcp " + down + ": connection refused"), 2);

  // The address is read for every shipment: once the collector is back, records arrive.
  env_.Set("BRANO_FluentBitUrl", sink_.address());
  Push(MakeRsi(3));
  RunUntilShipped(out, 3);
  // No body to encode: the collector answers 400.
  Rsi unencodable = MakeRsi(4);
  unencodable.RsiVol = std::numeric_limits<double>::quiet_NaN();
  Push(unencodable);
  RunUntilShipped(out, 4);
  const std::vector<std::string> lines = Lines(out.Stop());
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 2; ++i) {
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(lines[i].rfind("requested, response: http://" + down + "/gorvane.log.rsi.1m {", 0),
              0u)
        << lines[i];
    // Without a connection there is no answer to print, and <nil> stands in its place.
    EXPECT_TRUE(lines[i].ends_with("} <nil>")) << lines[i];
  }
  EXPECT_TRUE(lines[2].ends_with(" 201 Created (Content-Length: 0)")) << lines[2];
  EXPECT_NE(lines[3].find(" 400 "), std::string::npos) << lines[3];
  EXPECT_EQ(sink_.Requests().size(), 2u);
  EXPECT_EQ(shipped.Value() - shipped_before, 1u);
  // Records 1 and 2 met a refused connection and record 4 a 400 answer; only record 3 counts as
  // shipped.
  EXPECT_EQ(lost.Value() - lost_before, 3u);
}

// The period comes from outside: whatever it holds stays inside the tag's one
// path segment and never reaches the request line or the headers.
TEST_F(WriteLogTest, UnsafePeriodIsPercentEncodedInThePath) {
  struct Case {
    std::string period, target;
  };
  // The percent sign is encoded too, so a period that already holds %2F becomes %252F and is not
  // turned into a slash when the collector decodes it.
  const Case cases[] = {
      {"1m", "/gorvane.log.rsi.1m"},
      {"1m/../../admin", "/gorvane.log.rsi.1m%2F..%2F..%2Fadmin"},
      {"1m?x=1#f", "/gorvane.log.rsi.1m%3Fx=1%23f"},
      {"1m\r\nX-Injected: 1", "/gorvane.log.rsi.1m%0D%0AX-Injected%3A%201"},
      {"1m%2F", "/gorvane.log.rsi.1m%252F"},
      {"1m HTTP/1.0", "/gorvane.log.rsi.1m%20HTTP%2F1.0"},
  };
  StartConsumer();
  StdoutCapture out;
  for (const Case& c : cases) {
    Rsi rsi = MakeRsi();
    rsi.Period = c.period;
    Push(rsi);
  }
  // Each period makes a tag of its own, so no two records are joined and there is one line per
  // case.
  RunUntilShipped(out, std::size(cases));
  const auto requests = sink_.Requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].target, cases[i].target);
    EXPECT_FALSE(requests[i].HasHeader("X-Injected"));
  }
  // The period with a line break must not split its printed line in two either.
  EXPECT_EQ(Lines(out.Stop()).size(), std::size(cases));
}

// With a scheme the address is taken as given, and https goes over TLS: the
// same request, tag and body reach either collector, and the same line is printed.
TEST_F(WriteLogTest, HttpAndHttpsCollectorsGetTheSameRequest) {
  const auto& certs = test_support::MakeTestCertificates();
  HttpSink tls_sink({"127.0.0.1", certs.server_cert, certs.server_key});
  platform::http::Options options;
  // The client accepts the TLS sink because its context is built with the test CA.
  options.tls = platform::http::TlsClientContext(certs.ca_cert).first;
  shipping_.client = platform::http::Client::Create(io_.get_executor(), options);
  StartConsumer();
  StdoutCapture out;
  const std::string addresses[] = {"http://" + sink_.address(),
                                   "https://localhost:" + std::to_string(tls_sink.port())};
  for (std::size_t i = 0; i < std::size(addresses); ++i) {
    env_.Set("BRANO_FluentBitUrl", addresses[i]);
    Push(MakeRsi());
    // The address is read for each shipment, so the first record must be finished before the
    // variable changes.
    RunUntilShipped(out, i + 1);
  }
  const std::vector<std::string> lines = Lines(out.Stop());
  const auto plain = sink_.Requests();
  const auto secure = tls_sink.Requests();
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_EQ(secure.size(), 1u);
  EXPECT_EQ(secure[0].target, "/gorvane.log.rsi.1m");
  EXPECT_EQ(secure[0].target, plain[0].target);
  EXPECT_EQ(secure[0].body, plain[0].body);
  EXPECT_EQ(secure[0].Header("Content-Type"), "application/json");
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The scheme is already part of the address and is not added a second time.
    EXPECT_EQ(lines[i], "requested, response: " + addresses[i] + "/gorvane.log.rsi.1m " +
                            plain[0].body + " 201 Created (Content-Length: 0)");
  }
}

TEST_F(WriteLogTest, UnsafeCollectorAddressIsRefusedWithAClearError) {
  const std::string sink = sink_.address();
  // In order: no address, a scheme other than http or https, a path, a user name, and a line break
  // that would start a header.
  const std::string addresses[] = {
      "", "ftp://" + sink, sink + "/evil", "user@" + sink, sink + "\r\nX-Injected: 1",
  };
  StartConsumer();
  StdoutCapture out;
  for (const std::string& address : addresses) {
    env_.Set("BRANO_FluentBitUrl", address);
    Push(MakeRsi());
    // The position in the array plus one is the number of lines due so far; waiting for it ties
    // each record to its own address.
    RunUntilShipped(out, static_cast<std::size_t>(&address - addresses + 1));
  }
  const std::vector<std::string> lines = Lines(out.Stop());
  ASSERT_EQ(lines.size(), std::size(addresses));  // one line each, line breaks kept out
  for (const std::string& line : lines) EXPECT_TRUE(line.ends_with(" <nil>")) << line;
  EXPECT_EQ(log_.Count("invalid collector address: "), static_cast<int>(std::size(addresses)));
  // Four of the five addresses contain the running sink's own, so zero connections shows that they
  // are refused before a connection is tried.
  EXPECT_EQ(sink_.Connections(), 0);
}

}  // namespace
}  // namespace core
