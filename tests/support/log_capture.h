#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/log/log.h"
#include "support/file_text.h"

namespace test_support {

// Sends the service log to a temporary file for the life of the object, so a
// test can check the lines an operation wrote: every line, unless a threshold
// is given.
class LogCapture {
 public:
  explicit LogCapture(platform::log::Level threshold = platform::log::Level::Debug)
      : file_(std::tmpfile()), previous_(platform::log::GetLevel()) {
    platform::log::SetSink(fileno(file_));
    platform::log::SetLevel(threshold);
  }
  ~LogCapture() {
    platform::log::SetSink(STDERR_FILENO);
    platform::log::SetLevel(previous_);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text() {
    platform::log::Flush();
    return test_support::ReadFromStart(fileno(file_));
  }

  // How many times `fragment` occurs in the log.
  int Count(const std::string& fragment) {
    const std::string text = Text();
    int n = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos;
         at = text.find(fragment, at + fragment.size())) {
      ++n;
    }
    return n;
  }

 private:
  std::FILE* file_;
  platform::log::Level previous_;
};

}  // namespace test_support
