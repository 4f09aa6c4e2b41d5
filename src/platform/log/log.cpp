#include "platform/log/log.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/log/writer.h"
#include "platform/time/time.h"

namespace platform::log {
namespace {

std::atomic<Level> g_level{Level::Info};

// How long an exit waits for the log: a sink that takes nothing must not hold
// the process for ever.
constexpr auto kExitWait = std::chrono::seconds(2);

// Never destroyed: objects torn down after exit handlers may still log, and then
// write through it directly.
Writer& TheWriter() {
  static Writer* writer = [] {
    auto* w = new Writer(STDERR_FILENO);
    std::atexit([] { FlushBeforeExit(); });
    pthread_atfork([] { TheWriter().PrepareFork(); }, [] { TheWriter().ParentAfterFork(); },
                   [] { TheWriter().ChildAfterFork(); });
    return w;
  }();
  return *writer;
}

// Writes significant digits d1d2...dn (no leading or trailing zeros) times
// 10^(exponent - n + 1): plain when the exponent is in [-4, 5], else d1.d2...e±XX.
void AppendDecimal(std::string& out, bool negative, const char* digits, int n, int exponent) {
  char text[48];  // at most 17 digits, 5 zeros, sign, point, exponent
  char* w = text;
  if (negative) *w++ = '-';
  if (exponent < -4 || exponent > 5) {
    *w++ = digits[0];
    if (n > 1) {
      *w++ = '.';
      for (int i = 1; i < n; ++i) *w++ = digits[i];
    }
    *w++ = 'e';
    *w++ = exponent < 0 ? '-' : '+';
    int e = exponent < 0 ? -exponent : exponent;
    if (e >= 100) *w++ = static_cast<char>('0' + e / 100);
    *w++ = static_cast<char>('0' + e / 10 % 10);
    *w++ = static_cast<char>('0' + e % 10);
  } else if (exponent < 0) {
    *w++ = '0';
    *w++ = '.';
    for (int i = -1; i > exponent; --i) *w++ = '0';
    for (int i = 0; i < n; ++i) *w++ = digits[i];
  } else {
    int int_digits = exponent + 1;
    for (int i = 0; i < int_digits; ++i) *w++ = i < n ? digits[i] : '0';
    if (n > int_digits) {
      *w++ = '.';
      for (int i = int_digits; i < n; ++i) *w++ = digits[i];
    }
  }
  out.append(text, w);
}

// The shortest digits of a double with few decimals (prices, volumes), found
// without the general algorithm: the smallest k for which m = round(|v|·10^k)
// gives m / 10^k == |v| exactly. Below 2^50 the product's rounding error and
// the rounding interval of v are both well under half a unit at any scale, so
// round() finds the one candidate a scale has, and the first scale with one
// yields the shortest digits. False when the fast path does not apply.
bool FewDecimalDigits(double v, char* digits, int* n, int* exponent) {
  constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  constexpr double kLimit = 1125899906842624.0;  // 2^50
  double a = std::fabs(v);
  if (!(a >= 1e-9 && a < kLimit)) return false;
  for (int k = 0; k < 10; ++k) {
    double scaled = a * kPow10[k];
    if (scaled >= kLimit) return false;
    // round(): below 2^50 adding a half is exact, so this rounds as llround does.
    auto m = static_cast<std::uint64_t>(scaled + 0.5);
    if (m == 0 || static_cast<double>(m) / kPow10[k] != a) continue;
    char buf[24];
    char* end = std::to_chars(buf, buf + sizeof buf, m).ptr;
    int len = static_cast<int>(end - buf);
    *exponent = len - 1 - k;
    while (end > buf + 1 && end[-1] == '0') --end;
    *n = static_cast<int>(end - buf);
    std::memcpy(digits, buf, static_cast<std::size_t>(*n));
    return true;
  }
  return false;
}

// Shortest text that reads back to value; see AppendDecimal for the notation.
template <typename F>
void AppendFloat(std::string& out, F value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char digits[24];
  int n = 0;
  int exponent = 0;
  if constexpr (std::is_same_v<F, double>) {
    if (FewDecimalDigits(value, digits, &n, &exponent)) {
      AppendDecimal(out, std::signbit(value), digits, n, exponent);
      return;
    }
  }
  // General case: shortest round-trip digits in scientific form, "-1.25e+01".
  char sci[64];
  char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* e = end - 1;
  while (*e != 'e') --e;
  for (const char* p = e + 2; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  if (e[1] == '-') exponent = -exponent;
  const char* d = sci;
  bool negative = *d == '-';
  if (negative) ++d;
  for (; d < e; ++d) {
    if (*d != '.') digits[n++] = *d;
  }
  AppendDecimal(out, negative, digits, n, exponent);
}

}  // namespace

void SetLevel(Level level) { g_level.store(level, std::memory_order_relaxed); }

Level GetLevel() { return g_level.load(std::memory_order_relaxed); }

void Emit(Level level, std::string_view message) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(now).count();
  TheWriter().Push(level, seconds, message);
}

void Flush() { TheWriter().Flush(); }

bool FlushUntil(std::chrono::steady_clock::time_point deadline) {
  return TheWriter().FlushUntil(deadline);
}

void FlushBeforeExit() {
  TheWriter().FlushAndWriteInline(std::chrono::steady_clock::now() + kExitWait);
}

std::uint64_t LinesWritten() { return TheWriter().counts().written; }
std::size_t LinesWaiting() { return TheWriter().counts().backlog; }
std::uint64_t LinesDropped() { return TheWriter().counts().dropped; }
std::chrono::steady_clock::duration StalledFor() { return TheWriter().counts().stalled; }

void SetSink(int fd) { TheWriter().SetFd(fd); }

namespace detail {

namespace {
// Keeps the capacity of the last message between the lines of a thread.
thread_local std::string t_scratch;
// A buffer that grew past this for one huge line is not kept.
constexpr std::size_t kScratchKeep = 64 * 1024;
}  // namespace

std::string TakeScratch() {
  std::string buffer = std::move(t_scratch);
  buffer.clear();
  return buffer;
}

void ReturnScratch(std::string buffer) {
  if (buffer.capacity() <= kScratchKeep) t_scratch = std::move(buffer);
}

void AppendSigned(std::string& out, long long value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void AppendUnsigned(std::string& out, unsigned long long value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

}  // namespace detail

void AppendLogValue(std::string& out, std::string_view text) { out.append(text); }

void AppendLogValue(std::string& out, const std::string& text) { out.append(text); }

void AppendLogValue(std::string& out, const char* text) {
  if (text == nullptr) {
    out += kNil;
  } else {
    out.append(text);
  }
}

void AppendLogValue(std::string& out, char c) { out += c; }

void AppendLogValue(std::string& out, double value) { AppendFloat(out, value); }

void AppendLogValue(std::string& out, float value) { AppendFloat(out, value); }

void AppendLogValue(std::string& out, bool value) { out += value ? "true" : "false"; }

void AppendLogValue(std::string& out, const platform::Error& err) {
  if (err.ok()) {
    out += kNil;
  } else {
    out += err.message();
  }
}

void AppendLogValue(std::string& out, const platform::time::ZonedTime& t) {
  platform::time::AppendForLog(out, t);
}

}  // namespace platform::log
