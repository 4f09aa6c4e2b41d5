// Counts a process's heap allocations, for the benchmark: loaded with
// LD_PRELOAD, it passes every call on to the C library and counts the calls
// that allocate (malloc, calloc, realloc, the aligned ones; operator new comes
// through malloc). On SIGUSR2 it writes the count so far, in decimal, to the
// file named by VORKA_ALLOCATION_COUNT_FILE, replacing what is there.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

std::atomic<std::uint64_t> allocations{0};
const char* count_file = nullptr;

void Count() { allocations.fetch_add(1, std::memory_order_relaxed); }

// Only async-signal-safe calls: no allocation, no stdio.
void WriteCount(int) {
  const int saved_errno = errno;
  char digits[24];
  char* end = digits + sizeof digits;
  char* at = end;
  std::uint64_t n = allocations.load(std::memory_order_relaxed);
  do {
    *--at = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  const int fd = ::open(count_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, at, static_cast<std::size_t>(end - at));
    ::close(fd);
  }
  errno = saved_errno;
}

__attribute__((constructor)) void Start() {
  count_file = std::getenv("VORKA_ALLOCATION_COUNT_FILE");
  if (count_file == nullptr || *count_file == '\0') return;
  struct sigaction action {};
  action.sa_handler = WriteCount;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR2, &action, nullptr);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  Count();
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  Count();
  return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
  Count();
  return __libc_realloc(block, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  Count();
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void free(void* block) { __libc_free(block); }

}  // extern "C"
