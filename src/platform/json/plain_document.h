#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::json::detail {

// The common shape of a record's document, read without building a document
// tree: one object whose values are null, true, false, numbers, strings
// without escapes and with only ASCII bytes, or arrays of those. Records
// arrive in this shape almost always; anything else is left to the full parse,
// which then gives the same result it always did (errors included).

struct PlainValue {
  enum class Kind : unsigned char { Null, Bool, String, Number, Array };
  Kind kind;
  bool boolean;
  bool integral;          // a Number written as an integer within int64
  std::string_view text;  // a String's bytes
  double number;          // a Number as the full parse reads it
  std::int64_t integer;   // a Number when integral
  std::uint32_t first;    // an Array's elements: PlainDocument::elements[first..]
  std::uint32_t count;
};

struct PlainMember {
  std::string_view key;
  PlainValue value;
};

// Fixed room, so that a read allocates nothing; a document needing more is
// left to the full parse. Left uninitialised: ScanPlainObject fills what it uses.
struct PlainDocument {
  static constexpr std::size_t kMaxMembers = 32;
  static constexpr std::size_t kMaxElements = 64;
  PlainMember members[kMaxMembers];
  PlainValue elements[kMaxElements];
  std::size_t member_count;
  std::size_t element_count;
};

// Reads the whole of `text` (blanks around it allowed) into `doc`: true when
// it is valid JSON of the shape above, false when it is anything else
// (invalid JSON included) or does not fit the room.
bool ScanPlainObject(std::string_view text, PlainDocument& doc);

}  // namespace platform::json::detail
