#include "platform/log/log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/line.h"
#include "platform/log/writer.h"
#include "platform/time/time.h"
#include "support/scoped_env.h"

// A record as the service's own types make themselves printable.
namespace log_test_records {

struct Quote {
  std::string inst_id;
  double price = 0;
  std::vector<std::string> tags;
  std::shared_ptr<Quote> previous;
  platform::Error err;
  std::optional<int> seq;
};

void AppendLogValue(std::string& out, const Quote& q) {
  platform::log::RecordWriter(out)
      .Field(q.inst_id)
      .Field(q.price)
      .Field(q.tags)
      .Field(q.previous)
      .Field(q.err)
      .Field(q.seq);
}

}  // namespace log_test_records

namespace platform::log {
namespace {

// Inside this namespace Error names the logging call; the error type is spelled out.
using Err = platform::Error;

// TZ for one test; tzset so that localtime_r sees each change.
class ScopedTz {
 public:
  explicit ScopedTz(const std::string& tz) {
    env_.emplace();
    env_->Set("TZ", tz);
    tzset();
  }
  ~ScopedTz() {
    env_.reset();
    tzset();
  }

 private:
  std::optional<test_support::ScopedEnv> env_;
};

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd = fds[0];
    write_fd = fds[1];
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (read_fd >= 0) ::close(read_fd);
    read_fd = -1;
  }
  void CloseWrite() {
    if (write_fd >= 0) ::close(write_fd);
    write_fd = -1;
  }
  // Fills the pipe with empty lines, so that the next write waits for a reader.
  void Fill() {
    const int flags = ::fcntl(write_fd, F_GETFL);
    ::fcntl(write_fd, F_SETFL, flags | O_NONBLOCK);
    const std::string breaks(4096, '\n');
    while (::write(write_fd, breaks.data(), breaks.size()) > 0) {
    }
    ::fcntl(write_fd, F_SETFL, flags);
  }
  // What has been written so far, without waiting for more.
  std::string ReadAvailable() {
    ::fcntl(read_fd, F_SETFL, ::fcntl(read_fd, F_GETFL) | O_NONBLOCK);
    return ReadToEnd();
  }
  // Everything until the write end is closed (or, non-blocking, until empty).
  std::string ReadToEnd() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(read_fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  int read_fd = -1;
  int write_fd = -1;
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Line(LineStyle style, Level level, std::string_view message) {
  std::string out;
  AppendLine(out, style, level, "2026-12-20T04:54:33+08:00", message);
  return out;
}

TEST(LogLine, PlainLayoutNamesEveryLevel) {
  const std::pair<Level, const char*> cases[] = {
      {Level::Panic, "panic"},     {Level::Fatal, "fatal"}, {Level::Error, "error"},
      {Level::Warning, "warning"}, {Level::Info, "info"},   {Level::Debug, "debug"},
  };
  for (const auto& [level, name] : cases) {
    EXPECT_EQ(Line(LineStyle::Plain, level, "started"),
              std::string("time=\"2026-12-20T04:54:33+08:00\" level=") + name + " msg=started\n");
  }
}

// A message of `count` units and its quoted field.
std::pair<std::string, std::string> Repeated(std::string_view unit, std::string_view quoted,
                                             int count) {
  std::string message;
  std::string field = "\"";
  for (int i = 0; i < count; ++i) {
    message += unit;
    field += quoted;
  }
  return {message, field + '"'};
}

// `n` times U+FFFD.
std::string Fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\xef\xbf\xbd";
  return out;
}

TEST(LogLine, MessageBareOnlyForSafeCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"vorka", "vorka"},
      {"a-b.c_d/e@f^g+h09", "a-b.c_d/e@f^g+h09"},
      {"", "\"\""},
      {"vorka started", "\"vorka started\""},
      {"key=value", "\"key=value\""},
      {"core::Core::Init", "\"core::Core::Init\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
      // Only the short forms JSON strings have; the other controls by number.
      {"\a\b\f\v", "\"\\u0007\\b\\f\\u000b\""},
      {std::string("nul\0esc\x1b del\x7f", 13), "\"nul\\u0000esc\\u001b del\\u007f\""},
      {"period没有设置", "\"period没有设置\""},
      {"candles时间戳有问题  应该: ", "\"candles时间戳有问题  应该: \""},
      // Each byte that is not UTF-8 becomes U+FFFD: invalid, truncated, an
      // overlong form, an encoded surrogate, beyond U+10FFFF.
      {"bad\xff\xc3(", "\"bad" + Fffd(2) + "(\""},
      {"\xed\xa0\x80", "\"" + Fffd(3) + "\""},
      {"\xc0\xaf|\xf4\x90\x80\x80", "\"" + Fffd(2) + "|" + Fffd(4) + "\""},
      {"nel\xc2\x85 ls\xe2\x80\xa8", "\"nel\\u0085 ls\\u2028\""},
      // Long enough to be quoted in slices, with kept and escaped characters
      // across every slice boundary.
      Repeated("ab\"\xc3\xa9\xe2\x80\xa8\xffx", "ab\\\"\xc3\xa9\\u2028\xef\xbf\xbdx", 1000),
      Repeated("\x01", "\\u0001", 5000),
  };
  for (const auto& [message, field] : cases) {
    std::string out;
    AppendMessageField(out, message);
    EXPECT_EQ(out, field) << message;
  }
}

TEST(LogLine, TerminalFormIsShortAndUnquoted) {
  EXPECT_EQ(Line(LineStyle::Terminal, Level::Warning, "disk \"low\""),
            "WARNING[2026-12-20T04:54:33+08:00] disk \"low\"\n");
}

TEST(LogLine, TimeIsLocalAndHonoursTz) {
  const std::pair<const char*, const char*> cases[] = {
      {"Asia/Shanghai", "2023-11-15T06:13:20+08:00"},
      {":Asia/Kolkata", "2023-11-15T03:43:20+05:30"},
      {"America/St_Johns", "2023-11-14T18:43:20-03:30"},
      {"UTC", "2023-11-14T22:13:20Z"},
      {"", "2023-11-14T22:13:20Z"},
      {"Europe/London", "2023-11-14T22:13:20Z"},  // zero offset outside summer time
  };
  for (const auto& [tz, want] : cases) {
    ScopedTz scoped(tz);
    EXPECT_EQ(FormatLineTime(1'700'000'000), want) << tz;
  }
  ScopedTz london("Europe/London");
  EXPECT_EQ(FormatLineTime(1'690'000'000), "2023-07-22T05:26:40+01:00");
}

TEST(LogOperands, JoiningAndScalars) {
  const std::pair<std::string, std::string> cases[] = {
      {Format("a", std::string("b"), std::string_view("c"), 'd'), "abcd"},
      {Format(1, 2), "1 2"},
      {Format("n=", 1, "x"), "n=1x"},
      {Format("ct:", 3, Err("no data")), "ct:3 no data"},
      {Format(Err("boom"), 2.5, true), "boom 2.5 true"},
      {Format("err:", Err(), " tail"), "err:<nil> tail"},
      {Format(false, "|", true), "false|true"},
      {Format(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()),
       "-9223372036854775808 18446744073709551615"},
      {Format(static_cast<std::int8_t>(-5), static_cast<unsigned char>(200)), "-5 200"},
      {Format(static_cast<const char*>(nullptr)), "<nil>"},
      {Format(), ""},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(LogOperands, FloatsShortestWithExponentOutsideMinus4To5) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {0.00001, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {123456, "123456"},
      {999999.9, "999999.9"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {12345678, "1.2345678e+07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(Format(value), want) << want;

  EXPECT_EQ(Format(0.1f, 1e6f, 16777216.0f), "0.1 1e+06 1.6777216e+07");
}

// Sign, significant digits and decimal exponent of a number as text, whichever
// notation it uses: "-0.0125" and "-1.25e-02" both give {true, "125", -2}.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
  bool scientific = false;
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

Decimal ParseDecimal(std::string_view text) {
  Decimal d;
  d.negative = !text.empty() && text[0] == '-';
  if (d.negative) text.remove_prefix(1);
  std::string_view mantissa = text;
  std::size_t e = text.find('e');
  d.scientific = e != std::string_view::npos;
  if (d.scientific) {
    mantissa = text.substr(0, e);
    d.exponent = std::stoi(std::string(text.substr(e + 1)));
  }
  std::size_t point = mantissa.find('.');
  int int_len = static_cast<int>(point == std::string_view::npos ? mantissa.size() : point);
  for (char c : mantissa) {
    if (c != '.') d.digits += c;
  }
  std::size_t lead = d.digits.find_first_not_of('0');
  if (lead == std::string::npos) return Decimal{d.negative, "0", 0, d.scientific};
  d.digits.erase(0, lead);
  d.digits.erase(d.digits.find_last_not_of('0') + 1);
  if (!d.scientific) d.exponent = int_len - 1 - static_cast<int>(lead);
  return d;
}

// Every double must print with the digits the general shortest algorithm picks,
// in the notation its exponent calls for; prices and volumes take a faster path.
TEST(LogOperands, FloatsMatchShortestRoundTripDigits) {
  std::mt19937_64 rng(20231115);
  std::vector<double> values;
  for (int i = 0; i < 100000; ++i) {
    std::int64_t m = static_cast<std::int64_t>(rng() % 10'000'000'000ULL) - 5'000'000'000LL;
    values.push_back(static_cast<double>(m) / std::pow(10.0, static_cast<int>(rng() % 12)));
    std::uint64_t bits = rng();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) values.push_back(any);
  }
  for (double edge : {0x1p50, 0x1p50 - 0.25, 0x1p52 + 1, 0x1p53, 1e-9, 9.999999999e-10, 0.1,
                      1.0 / 3, 2.0 / 3, 123456.5, 999999.99999, 1e-5, 5e-5}) {
    values.push_back(edge);
    values.push_back(-edge);
  }
  for (double v : values) {
    std::string got = Format(v);
    char ref[64];
    char* end = std::to_chars(ref, ref + sizeof ref, v, std::chars_format::scientific).ptr;
    Decimal want = ParseDecimal(std::string_view(ref, static_cast<std::size_t>(end - ref)));
    want.scientific = want.exponent < -4 || want.exponent > 5;
    ASSERT_EQ(ParseDecimal(got), want) << got << " for " << std::string_view(ref, end - ref);
  }
}

TEST(LogOperands, RecordsReferencesListsAndAbsentValues) {
  using log_test_records::Quote;
  auto first = std::make_shared<Quote>(Quote{"BTC-USDT", 1.5, {"spot", "hot"}, nullptr, {}, {}});
  Quote second{"ETH-USDT", 2e6, {}, first, Err("stale"), 7};

  EXPECT_EQ(Format(*first), "{BTC-USDT 1.5 [spot hot] <nil> <nil> <nil>}");
  EXPECT_EQ(Format("q:", second),
            "q:{ETH-USDT 2e+06 [] &{BTC-USDT 1.5 [spot hot] <nil> <nil> <nil>} stale 7}");
  EXPECT_EQ(Format(1, first), "1 &{BTC-USDT 1.5 [spot hot] <nil> <nil> <nil>}");
  EXPECT_EQ(Format(std::vector<std::shared_ptr<Quote>>{nullptr, nullptr}), "[<nil> <nil>]");
  EXPECT_EQ(Format(std::vector<double>{1, 0.5, 1e-7}, std::optional<double>()),
            "[1 0.5 1e-07] <nil>");
}

TEST(LogOperands, TimeRendersThroughTimeLayer) {
  auto t = platform::time::FromUnixMillis(1'700'000'000'123, platform::time::Utc());
  EXPECT_EQ(Format("at:", t, 5), "at:2023-11-14 22:13:20.123 +0000 UTC 5");
}

TEST(LogWriter, WritesExactLinesThroughItsThread) {
  ScopedTz utc("UTC");
  Pipe pipe;
  Writer writer(pipe.write_fd);
  writer.Push(Level::Error, 1'700'000'000, "boom 3");
  writer.Push(Level::Debug, 1'700'000'001, "done");
  writer.Flush();
  EXPECT_EQ(pipe.ReadAvailable(),
            "time=\"2023-11-14T22:13:20Z\" level=error msg=\"boom 3\"\n"
            "time=\"2023-11-14T22:13:21Z\" level=debug msg=done\n");
}

// What a writer wrote: each line's number ("msg=line-N"), or, for a line
// telling of dropped lines, how many it tells of.
struct Written {
  bool notice = false;
  std::uint64_t n = 0;
};

std::vector<Written> ParseWritten(const std::string& text) {
  static constexpr std::string_view kNotice = "msg=\"log lines dropped: ";
  std::vector<Written> out;
  for (const std::string& line : SplitLines(text)) {
    if (line.empty()) continue;  // Pipe::Fill
    if (auto at = line.find(kNotice); at != std::string::npos) {
      EXPECT_TRUE(line.ends_with(" while the log could not be written\"")) << line;
      EXPECT_NE(line.find("level=warning"), std::string::npos) << line;
      out.push_back({true, std::stoull(line.substr(at + kNotice.size()))});
    } else if (auto at = line.find(" msg=line-"); at != std::string::npos) {
      out.push_back({false, std::stoull(line.substr(at + 10))});
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  return out;
}

std::uint64_t NoticedTotal(const std::vector<Written>& written) {
  std::uint64_t total = 0;
  for (const Written& w : written) total += w.notice ? w.n : 0;
  return total;
}

// Runs `work` on a thread of its own; false when it had not ended by `limit`,
// in which case `release` unblocks it before it is joined.
template <typename Work, typename Release>
bool EndsWithin(std::chrono::seconds limit, Work work, Release release) {
  std::promise<void> ended;
  std::future<void> future = ended.get_future();
  std::thread thread([&] {
    work();
    ended.set_value();
  });
  const bool in_time = future.wait_for(limit) == std::future_status::ready;
  if (!in_time) release();
  thread.join();
  return in_time;
}

void PushNumbered(Writer& writer, std::uint64_t from, std::uint64_t count) {
  for (std::uint64_t i = from; i < from + count; ++i) {
    writer.Push(Level::Info, 1'700'000'000, "line-" + std::to_string(i));
  }
}

// Reads the pipe until every line pushed so far is written.
std::string Drain(Pipe& pipe, Writer& writer) {
  std::string text;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!writer.FlushUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(10)) &&
         std::chrono::steady_clock::now() < until) {
    text += pipe.ReadAvailable();
  }
  return text + pipe.ReadAvailable();
}

// Producers far outpace a small bound: what is not dropped arrives in each
// producer's order, and every line dropped is told of.
TEST(LogWriter, BoundedBacklogKeepsOrderAndTellsOfWhatItDrops) {
  constexpr int kThreads = 4;
  constexpr int kLines = 5000;
  Pipe pipe;
  std::string received;
  std::thread reader([&] { received = pipe.ReadToEnd(); });
  Writer::Counts counts;
  {
    Writer writer(pipe.write_fd, WriterLimits{8, 1 << 20, std::chrono::milliseconds(0)});
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&writer, t] {
        for (int i = 0; i < kLines; ++i) {
          writer.Push(Level::Info, 1'700'000'000,
                      "t" + std::to_string(t) + "-" + std::to_string(i));
        }
      });
    }
    for (auto& p : producers) p.join();
    writer.Flush();
    counts = writer.counts();
  }  // the destructor writes the rest
  pipe.CloseWrite();
  reader.join();

  std::vector<int> next(kThreads, 0);
  std::size_t count = 0;
  std::uint64_t noticed = 0;
  for (const std::string& line : SplitLines(received)) {
    if (auto at = line.find("msg=\"log lines dropped: "); at != std::string::npos) {
      noticed += std::stoull(line.substr(at + 24));
      continue;
    }
    auto pos = line.find(" msg=t");
    ASSERT_NE(pos, std::string::npos) << line;
    int t = std::stoi(line.substr(pos + 6));
    int i = std::stoi(line.substr(line.find('-', pos) + 1));
    ASSERT_GE(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    ++count;
  }
  EXPECT_EQ(count, counts.written);
  EXPECT_EQ(count + counts.dropped, static_cast<std::size_t>(kThreads * kLines));
  EXPECT_EQ(noticed, counts.dropped);
}

// A reader that stops reading holds up no caller: past the bound lines are
// dropped, and once it reads again every gap in the lines is told of where it is.
TEST(LogWriter, StuckSinkDropsInsteadOfHoldingCallers) {
  constexpr std::uint64_t kLines = 20000;  // far more than the pipe and the bound hold
  constexpr std::size_t kBound = 64;
  Pipe pipe;
  pipe.Fill();
  Writer writer(pipe.write_fd, WriterLimits{kBound, 1 << 20, std::chrono::milliseconds(0)});
  ASSERT_TRUE(EndsWithin(
      std::chrono::seconds(60), [&] { PushNumbered(writer, 0, kLines); },
      [&] { pipe.CloseRead(); }))
      << "Push waited for the sink";

  const Writer::Counts stuck = writer.counts();
  EXPECT_GT(stuck.dropped, 0u);
  EXPECT_GT(stuck.backlog, 0u);
  EXPECT_LE(stuck.backlog, 2 * kBound);  // the batch being written and the queue
  EXPECT_EQ(stuck.written + stuck.backlog + stuck.dropped, kLines);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(writer.counts().stalled, std::chrono::milliseconds(100));

  const std::vector<Written> written = ParseWritten(Drain(pipe, writer));
  const Writer::Counts drained = writer.counts();
  EXPECT_EQ(drained.backlog, 0u);
  EXPECT_EQ(drained.stalled, std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(drained.written + drained.dropped, kLines);
  EXPECT_EQ(drained.dropped, stuck.dropped);
  EXPECT_EQ(NoticedTotal(written), drained.dropped);
  // Each notice stands where its lines are missing, and no gap goes untold.
  std::uint64_t expected = 0;
  std::uint64_t lines = 0;
  for (const Written& w : written) {
    if (w.notice) {
      expected += w.n;
    } else {
      ASSERT_EQ(w.n, expected) << "after " << lines << " lines";
      ++expected;
      ++lines;
    }
  }
  EXPECT_EQ(expected, kLines);
  EXPECT_EQ(lines, drained.written);
}

TEST(LogWriter, DropNoticeAtMostOncePerInterval) {
  Pipe pipe;
  Writer writer(pipe.write_fd, WriterLimits{64, 1 << 20, std::chrono::hours(1)});
  std::string text;
  for (std::uint64_t round = 0; round < 2; ++round) {
    PushNumbered(writer, round * 20000, 20000);
    text += Drain(pipe, writer);
  }
  const std::vector<Written> written = ParseWritten(text);
  const auto notices =
      std::count_if(written.begin(), written.end(), [](const Written& w) { return w.notice; });
  EXPECT_EQ(notices, 1);
  // The second round's drops wait for the interval to end.
  EXPECT_LT(NoticedTotal(written), writer.counts().dropped);
}

TEST(LogWriter, AfterExitFlushWritesOnTheCaller) {
  Pipe pipe;
  Writer writer(pipe.write_fd);
  writer.Push(Level::Info, 1'700'000'000, "queued");
  writer.FlushAndWriteInline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  writer.Push(Level::Info, 1'700'000'000, "inline");  // no Flush: already written
  auto lines = SplitLines(pipe.ReadAvailable());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("msg=queued"), std::string::npos);
  EXPECT_NE(lines[1].find("msg=inline"), std::string::npos);
}

// At exit a sink that takes nothing costs the lines, not the exit: the flush
// gives up at its deadline and later lines are dropped rather than written.
TEST(LogWriter, ExitFlushGivesUpOnAStuckSink) {
  Pipe pipe;
  Writer writer(pipe.write_fd);
  PushNumbered(writer, 0, 20000);  // some 1 MB: far more than the pipe holds
  EXPECT_FALSE(writer.FlushUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  const auto release = [&] { pipe.CloseRead(); };
  ASSERT_TRUE(EndsWithin(
      std::chrono::seconds(30),
      [&] {
        writer.FlushAndWriteInline(std::chrono::steady_clock::now() +
                                   std::chrono::milliseconds(100));
      },
      release));
  const std::uint64_t dropped = writer.counts().dropped;
  ASSERT_TRUE(EndsWithin(
      std::chrono::seconds(30), [&] { PushNumbered(writer, 20000, 3); }, release));
  EXPECT_EQ(writer.counts().dropped, dropped + 3);
  pipe.CloseRead();  // lets the thread end
}

TEST(LogWriter, ClosedReaderNeitherKillsNorHangs) {
  Pipe pipe;
  pipe.CloseRead();
  Writer writer(pipe.write_fd);
  for (int i = 0; i < 100; ++i) writer.Push(Level::Error, 1'700'000'000, "nobody listens");
  writer.Flush();
}

class LogGlobal : public ::testing::Test {
 protected:
  void TearDown() override {
    SetSink(STDERR_FILENO);
    SetLevel(Level::Info);
  }
};

TEST_F(LogGlobal, ThresholdDropsAndSevereLevelsDoNotStop) {
  Pipe pipe;
  SetSink(pipe.write_fd);
  SetLevel(Level::Warning);
  EXPECT_TRUE(Enabled(Level::Error));
  EXPECT_FALSE(Enabled(Level::Info));

  Info("dropped");
  Debug("dropped");
  Warn("kept ", 1, Err("x"));
  Panic("panic line");
  Fatal("fatal line");
  Flush();

  auto lines = SplitLines(pipe.ReadAvailable());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            R"re(time="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})re"
                            R"re((Z|[+-][0-9]{2}:[0-9]{2})" level=warning msg="kept 1 x")re"));
  EXPECT_NE(lines[1].find("level=panic msg=\"panic line\""), std::string::npos);
  EXPECT_NE(lines[2].find("level=fatal msg=\"fatal line\""), std::string::npos);
}

TEST_F(LogGlobal, ExitWritesWhatWasHandedOver) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetSink(STDERR_FILENO);
        SetLevel(Level::Debug);
        for (int i = 0; i < 1000; ++i) Debug("filler ", i);
        Error("last words ", 42);
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "level=error msg=\"last words 42\"");
}

TEST_F(LogGlobal, ExitDoesNotWaitForAnUnreadPipe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Pipe unread;
        SetSink(unread.write_fd);
        for (int i = 0; i < 20000; ++i) Info("filler ", i);
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

// The child of a fork has no writer thread (and may inherit its lock taken): it
// must start a writer of its own rather than wait for the parent's.
TEST_F(LogGlobal, ForkedChildLogsOnItsOwn) {
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer stops a child that starts a thread after a fork of a
  // threaded process, which is exactly what this child must do.
  GTEST_SKIP() << "threads after fork are beyond ThreadSanitizer";
#endif
  Pipe pipe;
  SetSink(pipe.write_fd);
  Info("parent before fork");
  Flush();

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Info("from child");
    Flush();
    ::_exit(0);
  }
  int status = -1;
  for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!WIFEXITED(status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "child logger hung";
  }
  auto lines = SplitLines(pipe.ReadAvailable());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("msg=\"parent before fork\""), std::string::npos);
  EXPECT_NE(lines[1].find("msg=\"from child\""), std::string::npos);
}

}  // namespace
}  // namespace platform::log
