#pragma once

#include <string>
#include <utility>

namespace platform {

// The outcome of an operation: empty when it succeeded, else a message.
// Operations return it next to their result because several of them hand back
// a partial result together with the error.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  bool failed_ = false;
};

}  // namespace platform
