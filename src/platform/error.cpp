/*
 * Maps each error kind to a fixed name.
 */
#include "platform/error.h"

namespace platform {

std::string_view KindName(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::kNone:
      return "none";
    case Error::Kind::kRefused:
      return "refused";
    case Error::Kind::kStore:
      return "store";
    case Error::Kind::kTimeout:
      return "timeout";
    case Error::Kind::kUnsent:
      return "unsent";
    // Shares the final return with values outside the enumeration; without a default label,
    // compilers can warn about an unhandled new kind.
    case Error::Kind::kFailed:
      break;
  }
  return "failed";
}

}  // namespace platform
