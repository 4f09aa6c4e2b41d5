#include "platform/write_line.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace platform {

Error WriteLine(int fd, std::string_view line) {
  // Hold SIGPIPE off for this thread so a vanished reader shows as EPIPE.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  Error err;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      err = Error(std::string("write: ") + std::strerror(code));
      if (code == EPIPE && !was_pending) {
        // Take the signal our write raised, so it is not delivered once unblocked.
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
      }
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return err;
}

}  // namespace platform
