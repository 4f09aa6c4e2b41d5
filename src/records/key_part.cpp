#include "records/key_part.h"

#include <limits>
#include <string>

#include "records/period.h"

namespace core {
namespace {

using platform::Error;

// The part as an error shows it: cut at the length limit, so that a long
// identifier does not make a long line.
std::string Shown(std::string_view part) {
  if (part.size() <= kMaxKeyPartBytes) return "\"" + std::string(part) + "\"";
  return "\"" + std::string(part.substr(0, kMaxKeyPartBytes)) + "\"...";
}

// Whether the UTF-8 text at s[i] is a Unicode control or white-space character
// beyond ASCII: C1 controls, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000, and the byte-order mark U+FEFF.
bool IsWideBlank(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  switch (at(0)) {
    case 0xC2:
      return at(1) >= 0x80 && at(1) <= 0xA0;
    case 0xE1:
      return at(1) == 0x9A && at(2) == 0x80;
    case 0xE2:
      return (at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 ||
                                at(2) == 0xA9 || at(2) == 0xAF)) ||
             (at(1) == 0x81 && at(2) == 0x9F);
    case 0xE3:
      return at(1) == 0x80 && at(2) == 0x80;
    case 0xEF:
      return at(1) == 0xBB && at(2) == 0xBF;
    default:
      return false;
  }
}

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

Error CheckInstID(std::string_view inst_id) {
  const auto fail = [&](const char* why) { return Error("instID " + Shown(inst_id) + why); };
  if (inst_id.empty()) return fail(" is empty");
  if (inst_id.size() > kMaxKeyPartBytes) return fail(" is longer than 64 bytes");
  if (inst_id.find('|') != std::string_view::npos) return fail(" holds \"|\"");
  if (inst_id.find("ts:") != std::string_view::npos) return fail(" holds \"ts:\"");
  for (std::size_t i = 0; i < inst_id.size(); ++i) {
    const auto c = static_cast<unsigned char>(inst_id[i]);
    if (c <= ' ' || c == 0x7F || IsWideBlank(inst_id, i)) {
      return fail(" holds whitespace or a control character");
    }
  }
  return Error();
}

Error CheckPeriod(std::string_view period) {
  const auto fail = [&](const std::string& why) { return Error("period " + Shown(period) + why); };
  if (period.size() > kMaxKeyPartBytes) return fail(" is longer than 64 bytes");
  for (const char c : period) {
    if (!IsAsciiAlnum(c)) return fail(" holds a character other than a letter or digit");
  }
  auto [minutes, err] = PeriodToMinutes(period);
  if (!err.ok()) return fail(": " + err.message());
  if (minutes <= 0) return fail(" is not a positive number of minutes");
  return Error();
}

Error CheckStart(std::int64_t start_ms) {
  // Times are nanoseconds in 64 bits.
  constexpr std::int64_t kLatestMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (start_ms >= 1 && start_ms <= kLatestMs) return Error();
  return Error("start " + std::to_string(start_ms) + " ms is not from 1 to " +
               std::to_string(kLatestMs));
}

Error CheckKeyParts(std::string_view inst_id, std::string_view period) {
  if (Error err = CheckInstID(inst_id); !err.ok()) return err;
  return CheckPeriod(period);
}

}  // namespace core
