#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace test_support {

// Everything in the file open on `fd`, from its first byte, whatever its offset.
inline std::string ReadFromStart(int fd) {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace test_support
