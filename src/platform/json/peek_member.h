#pragma once

#include <optional>
#include <string_view>

namespace platform::json {

// The text of the member `name` of the JSON object `document`, found without
// parsing it, for routing a document before it is decoded. Only the plain
// case is answered: the key appears exactly once, right after "{" or "," (so
// it is a key and not inside a string), and its value is a string without
// escapes. Anything else gives nothing, and the caller decodes the document.
std::optional<std::string_view> PeekTextMember(std::string_view document, std::string_view name);

}  // namespace platform::json
