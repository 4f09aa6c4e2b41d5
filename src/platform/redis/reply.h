#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::redis {

// One RESP reply. `str` holds Status, Error and String payloads (binary safe),
// `integer` an Integer, `elements` the items of an Array.
struct Reply {
  enum class Type { Nil, Status, Error, Integer, String, Array };
  Type type = Type::Nil;
  std::string str;
  std::int64_t integer = 0;
  std::vector<Reply> elements;

  friend bool operator==(const Reply&, const Reply&) = default;
};

}  // namespace platform::redis
