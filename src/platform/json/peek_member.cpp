/*
 * Finds the quoted key in the raw text, checks the characters around that single match, and cuts
 * out the string after the colon. The result is a view into document and is valid only while those
 * bytes live. The rest of the text is not validated.
 */
#include "platform/json/peek_member.h"

#include <string>

namespace platform::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<std::string_view> PeekTextMember(std::string_view document, std::string_view name) {
  std::string key;
  key.reserve(name.size() + 2);
  key.append(1, '"').append(name).append(1, '"');
  const std::size_t at = document.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  // A second match gives no answer, even if one of the two is a value, as in {"a":"id","id":"x"}
  // for id.
  if (document.find(key, at + key.size()) != std::string_view::npos) return std::nullopt;
  // A key: only "{" or "," (and blanks) before its opening quote.
  std::size_t before = at;
  while (before > 0 && IsSpace(document[before - 1])) --before;
  if (before == 0 || (document[before - 1] != '{' && document[before - 1] != ',')) {
    return std::nullopt;
  }
  std::size_t i = at + key.size();
  while (i < document.size() && IsSpace(document[i])) ++i;
  if (i >= document.size() || document[i] != ':') return std::nullopt;
  ++i;
  while (i < document.size() && IsSpace(document[i])) ++i;
  if (i >= document.size() || document[i] != '"') return std::nullopt;
  const std::size_t start = ++i;
  for (; i < document.size(); ++i) {
    const char c = document[i];
    if (c == '"') return document.substr(start, i - start);
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace platform::json
