#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// Hands one finished message to the writer thread, which adds the time and level
// and writes the line to standard error. Never blocks on standard error.
void Emit(Level level, std::string message);

// Waits until every line handed over so far has been written. Also runs at exit.
void Flush();

// Operand rendering. A record makes itself printable by providing, next to its
// type (found by argument-dependent lookup):
//   void AppendLogValue(std::string& out, const Record& r);
// which appends "{v1 v2 ...}"; RecordWriter below does the joining.
void AppendLogValue(std::string& out, std::string_view text);
void AppendLogValue(std::string& out, const std::string& text);
void AppendLogValue(std::string& out, const char* text);
void AppendLogValue(std::string& out, double value);
void AppendLogValue(std::string& out, float value);
void AppendLogValue(std::string& out, bool value);
void AppendLogValue(std::string& out, const platform::Error& err);
void AppendLogValue(std::string& out, const platform::time::ZonedTime& t);
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void AppendLogValue(std::string& out, T value) {
  out += std::to_string(value);
}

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
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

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

// Builds the message of one line from its operands.
template <typename... Args>
std::string Format(const Args&... args) {
  std::string out;
  bool previous_is_text = true;  // no space before the first operand
  (
      [&] {
        constexpr bool is_text = kIsText<Args>;
        if (!is_text && !previous_is_text) out += ' ';
        AppendLogValue(out, args);
        previous_is_text = is_text;
      }(),
      ...);
  return out;
}

template <typename... Args>
void Write(Level level, const Args&... args) {
  if (!Enabled(level)) return;
  Emit(level, Format(args...));
}

template <typename... Args>
void Panic(const Args&... args) { Write(Level::Panic, args...); }
template <typename... Args>
void Fatal(const Args&... args) { Write(Level::Fatal, args...); }
template <typename... Args>
void Error(const Args&... args) { Write(Level::Error, args...); }
template <typename... Args>
void Warn(const Args&... args) { Write(Level::Warning, args...); }
template <typename... Args>
void Info(const Args&... args) { Write(Level::Info, args...); }
template <typename... Args>
void Debug(const Args&... args) { Write(Level::Debug, args...); }

}  // namespace platform::log
