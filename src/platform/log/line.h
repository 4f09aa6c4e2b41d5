#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace platform::log {

// The two shapes of a line: key=value pairs for files and collectors, a shorter
// human form for a terminal.
enum class LineStyle { Plain, Terminal };

// The level as written in a line: panic, fatal, error, warning, info, debug.
std::string_view LevelName(Level level);

// Appends message bare when it is non-empty and made only of letters, digits and
// - . _ / @ ^ +; otherwise in double quotes with the backslash escapes of a JSON
// string (\" \\ \n \t \r \b \f, else \u00NN for a control byte; C1 controls,
// U+2028, U+2029 and U+FEFF as \uNNNN; other UTF-8 kept), a byte that is not
// UTF-8 written as U+FFFD.
void AppendMessageField(std::string& out, std::string_view message);

// Appends one whole line, ending in '\n'. Plain:
//   time="{time_text}" level={name} msg={message field}
// Terminal: "{NAME}[{time_text}] {message}".
void AppendLine(std::string& out, LineStyle style, Level level, std::string_view time_text,
                std::string_view message);

// The time of a line: RFC 3339 to the second in the local zone (TZ honoured),
// "Z" when the offset is zero.
std::string FormatLineTime(std::int64_t unix_seconds);

}  // namespace platform::log
