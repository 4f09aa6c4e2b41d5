#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::time {
class ZonedTime;
}

namespace platform::log {

enum class Level { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5 };

// The threshold: lines above it are dropped. Starts at Info.
void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(GetLevel()); }

// Stamps the current time on one finished message and hands a copy of it to the
// writer thread, which adds time and level and writes the line to the sink.
// Callable from any thread; never waits: while the sink takes nothing (an
// unread pipe, a full disk) and the backlog is at its bound (WriterLimits), the
// line is dropped and counted; once the sink takes lines again a warning says
// how many were dropped.
void Emit(Level level, std::string_view message);

// Waits until every line handed over so far has been written.
void Flush();
// The same, waiting no later than `deadline`: false when lines were still unwritten.
bool FlushUntil(std::chrono::steady_clock::time_point deadline);
// For a process about to exit: flushes, waiting at most 2 s, after which lines
// are written by the calling thread, or dropped when the sink did not take the
// earlier ones. Exit handlers run it as well.
void FlushBeforeExit();

// Lines written so far, lines still waiting for the writer, and lines dropped.
std::uint64_t LinesWritten();
std::size_t LinesWaiting();
std::uint64_t LinesDropped();
// How long lines have been waiting (or failing to be written) with none written
// since: zero while the sink keeps up.
std::chrono::steady_clock::duration StalledFor();

// Sends later lines to fd (standard error by default) after flushing the earlier
// ones; fd must stay open while in use. Lines take the short form on a terminal.
void SetSink(int fd);

namespace detail {
void AppendSigned(std::string& out, long long value);
void AppendUnsigned(std::string& out, unsigned long long value);
// The calling thread's message buffer, lent out empty to one Write at a time.
std::string TakeScratch();
void ReturnScratch(std::string buffer);
}  // namespace detail

// Operand rendering. A record makes itself printable by providing, next to its
// type (found by argument-dependent lookup):
//   void AppendLogValue(std::string& out, const Record& r);
// which appends "{v1 v2 ...}"; RecordWriter below does the joining.
void AppendLogValue(std::string& out, std::string_view text);
void AppendLogValue(std::string& out, const std::string& text);
void AppendLogValue(std::string& out, const char* text);  // null renders as kNil
void AppendLogValue(std::string& out, char c);
// Floats: the shortest text that reads back, plain when the decimal exponent is
// in [-4, 5] (0.0001, 123456.5), else 1e+06, 1.5e-05; NaN, +Inf, -Inf.
void AppendLogValue(std::string& out, double value);
void AppendLogValue(std::string& out, float value);
void AppendLogValue(std::string& out, bool value);  // true, false
// The message, or kNil for an ok Error.
void AppendLogValue(std::string& out, const platform::Error& err);
// As platform::time::FormatForLog: "2023-11-15 06:13:20 +0800 CST".
void AppendLogValue(std::string& out, const platform::time::ZonedTime& t);
// Integers print in decimal; bool and char have their own forms.
template <typename T>
concept LogInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;
template <LogInteger T>
void AppendLogValue(std::string& out, T value) {
  if constexpr (std::is_signed_v<T>) {
    detail::AppendSigned(out, value);
  } else {
    detail::AppendUnsigned(out, value);
  }
}
// A raw pointer would silently print as a bool; log the value or a shared_ptr.
template <typename T>
void AppendLogValue(std::string& out, const T* ptr) = delete;

// The marker for an absent value (a null reference, an empty error slot).
inline constexpr std::string_view kNil = "<nil>";

template <typename T>
void AppendLogValue(std::string& out, const std::vector<T>& list);
template <typename T>
void AppendLogValue(std::string& out, const std::shared_ptr<T>& ref);
template <typename T>
void AppendLogValue(std::string& out, const std::optional<T>& value);

// Text operands are joined without a separator; a space goes between two
// neighbouring operands only when neither of them is text.
template <typename T>
inline constexpr bool kIsText =
    std::is_convertible_v<const T&, std::string_view> || std::is_same_v<T, char>;

template <typename T>
void AppendLogValue(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    AppendLogValue(out, list[i]);
  }
  out += ']';
}

template <typename T>
void AppendLogValue(std::string& out, const std::shared_ptr<T>& ref) {
  if (!ref) {
    out += kNil;
    return;
  }
  out += '&';
  AppendLogValue(out, *ref);
}

template <typename T>
void AppendLogValue(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += kNil;
    return;
  }
  AppendLogValue(out, *value);
}

// Appends the field values of a record as "{v1 v2 ...}".
class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~RecordWriter() { out_ += '}'; }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  template <typename T>
  RecordWriter& Field(const T& value) {
    if (!first_) out_ += ' ';
    first_ = false;
    AppendLogValue(out_, value);
    return *this;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// Appends the message of one line, built from its operands, to `out`.
template <typename... Args>
void FormatTo(std::string& out, const Args&... args) {
  [[maybe_unused]] bool previous_is_text = true;  // no space before the first operand
  (
      [&] {
        constexpr bool is_text = kIsText<Args>;
        if (!is_text && !previous_is_text) out += ' ';
        AppendLogValue(out, args);
        previous_is_text = is_text;
      }(),
      ...);
}

// Builds the message of one line from its operands.
template <typename... Args>
std::string Format(const Args&... args) {
  std::string out;
  out.reserve(128);
  FormatTo(out, args...);
  return out;
}

// Formats the operands on the calling thread and emits the message, when level
// is within the threshold. The message is built in a reused per-thread buffer;
// a record that logs while being rendered gets a fresh one.
template <typename... Args>
void Write(Level level, const Args&... args) {
  if (!Enabled(level)) return;
  std::string message = detail::TakeScratch();
  FormatTo(message, args...);
  Emit(level, message);
  detail::ReturnScratch(std::move(message));
}

// Write at one level, e.g. Error(utils::GetFuncName(), " err:", err). Panic and
// Fatal only name the severity: they never stop the process.
template <typename... Args>
void Panic(const Args&... args) {
  Write(Level::Panic, args...);
}
template <typename... Args>
void Fatal(const Args&... args) {
  Write(Level::Fatal, args...);
}
template <typename... Args>
void Error(const Args&... args) {
  Write(Level::Error, args...);
}
template <typename... Args>
void Warn(const Args&... args) {
  Write(Level::Warning, args...);
}
template <typename... Args>
void Info(const Args&... args) {
  Write(Level::Info, args...);
}
template <typename... Args>
void Debug(const Args&... args) {
  Write(Level::Debug, args...);
}

}  // namespace platform::log
