/*
 * Maps each request onto a POSIX or Linux call, keeps no state between calls, and turns a refusal
 * by the system into a fallback value or a quiet return.
 */
#include "base/system.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace {

constexpr size_t kHugePage = 2 << 20;

}  // namespace

void system_write(SystemStream stream, const char* data, size_t length) {
  const int fd = stream == SystemStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      // A signal that arrives before any byte is written gives EINTR; data and length are
      // unchanged, so the same write is tried again.
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
}

bool system_is_terminal(SystemStream stream) {
  return ::isatty(stream == SystemStream::kOutput ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

void system_widen_output_pipe(size_t bytes) {
#if defined(__linux__) && defined(F_SETPIPE_SZ)
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const int size = ::fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
  // The pipe is only ever grown: one that already holds `bytes` or more is left alone.
  if (size >= 0 && static_cast<size_t>(size) < bytes) ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, static_cast<int>(bytes));
#else
  (void)bytes;
#endif
}

int32_t system_processors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
#endif
  // Reached off Linux or when the affinity call fails; hardware_concurrency may return 0 for
  // unknown, hence the floor of 1.
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? static_cast<int32_t>(count) : 1;
}

uint64_t system_address_space_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(limit.rlim_cur);
}

void* system_take_bytes(size_t size) {
  if (size == 0) size = 1;
  if (size < kHugePage) return std::malloc(size);
  void* room = nullptr;
  // Aligned so that the block starts on a huge page boundary: a 5 MiB request then holds two whole
  // huge pages, 4 MiB, for the hint below.
  if (::posix_memalign(&room, kHugePage, size) != 0) return nullptr;
#if defined(MADV_HUGEPAGE)
  // A hint: where it is refused the block is simply in small pages. Its
  // tail past the last whole huge page stays in small pages, so no memory
  // is wasted.
  ::madvise(room, size / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
  return room;
}
