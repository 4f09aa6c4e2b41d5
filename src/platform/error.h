#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace platform {

// The outcome of an operation: empty when it succeeded, else a message and
// what kind of failure it was, so that a caller can tell input it must not
// retry from a store that may answer later. Operations return it next to their
// result because several of them hand back a partial result together with the
// error.
class Error {
 public:
  enum class Kind {
    kNone,     // succeeded
    kRefused,  // the input cannot be taken as it is (a record, a name, a setting)
    kStore,    // a store or peer failed it (connection lost, error reply)
    kTimeout,  // no answer within the operation's time limit
    kUnsent,   // never sent (the store could not be reached): it had no effect
    kFailed,   // any other failure
  };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::kFailed)
      : message_(std::move(message)), kind_(kind == Kind::kNone ? Kind::kFailed : kind) {}

  static Error Refused(std::string message) { return Error(std::move(message), Kind::kRefused); }
  static Error Store(std::string message) { return Error(std::move(message), Kind::kStore); }
  static Error Timeout(std::string message) { return Error(std::move(message), Kind::kTimeout); }
  static Error Unsent(std::string message) { return Error(std::move(message), Kind::kUnsent); }

  bool ok() const { return kind_ == Kind::kNone; }
  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  Kind kind_ = Kind::kNone;
};

// The kind's name for a log line or a test message: "refused", "store"...
std::string_view KindName(Error::Kind kind);

}  // namespace platform
