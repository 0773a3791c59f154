/*
 * Identifies processes by pid and start time from /proc, and wraps the futex calls the lock sleeps
 * on. Both process_state_of and self_pid go through read_stat and parse_stat. self_pid caches its
 * answer, which self_start reuses, until forget_self clears it; a forked child must do that first
 * or it keeps its parent's identity.
 */
#include "platform/lock/process_identity.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace morva::platform::lock {
namespace {

std::atomic<pid_t> cached_pid{0};
std::atomic<uint64_t> cached_start{0};

// Reads /proc/<pid>/stat into `buf`; the number of bytes, or -1.
ssize_t read_stat(const char* path, char* buf, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  return n;
}

// The fields after the command name, which may itself hold blanks and parentheses.
process_state parse_stat(const char* buf) {
  process_state st{false, 0};
  // The last parenthesis ends the name: in "7 (a) b) S 1" the first one would give b as the state
  // instead of S.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return st;
  ++p;
  // Field 3 is the state; field 22 the start time.
  char state = 0;
  int field = 2;
  while (*p != '\0') {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    ++field;
    if (field == 3) state = *p;
    if (field == 22) {
      st.start = std::strtoull(p, nullptr, 10);
      break;
    }
    while (*p != ' ' && *p != '\0') ++p;
  }
  st.exists = state != 0 && state != 'Z' && state != 'X' && state != 'x';
  return st;
}

}  // namespace

process_state process_state_of(pid_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  char buf[1024];
  if (read_stat(path, buf, sizeof buf) < 0) return {false, 0};
  return parse_stat(buf);
}

pid_t self_pid() {
  pid_t pid = cached_pid.load(std::memory_order_acquire);
  if (pid != 0) return pid;
  pid = getpid();
  char buf[1024];
  uint64_t start = 0;
  // An unreadable stat leaves the start at 0, and that is cached too.
  if (read_stat("/proc/self/stat", buf, sizeof buf) >= 0) start = parse_stat(buf).start;
  cached_start.store(start, std::memory_order_relaxed);
  // Stored last, with release, so a thread that sees the pid also sees its start time.
  cached_pid.store(pid, std::memory_order_release);
  return pid;
}

uint64_t self_start() {
  self_pid();
  return cached_start.load(std::memory_order_relaxed);
}

void forget_self() {
  cached_pid.store(0);
  cached_start.store(0);
}

void futex_wait(uint32_t* word, uint32_t expected, long timeout_us) {
  struct timespec ts;
  ts.tv_sec = timeout_us / 1000000;
  // 1500000 us becomes 1 s and 500000000 ns.
  ts.tv_nsec = (timeout_us % 1000000) * 1000;
  const int saved_errno = errno;
  // A wake, a timeout, a signal and a changed word all return alike, so callers must look at the
  // word again.
  syscall(SYS_futex, word, FUTEX_WAIT, expected, &ts, nullptr, 0);
  errno = saved_errno;
}

void futex_wake_all(uint32_t* word) {
  const int saved_errno = errno;
  syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  errno = saved_errno;
}

}  // namespace morva::platform::lock
