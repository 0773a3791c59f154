#include "platform/lock/liveness.h"

#include <fcntl.h>
#include <linux/membarrier.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/lock/process_identity.h"

namespace morva::platform::lock {
namespace {

std::mutex open_lock;
std::atomic<int> description{-1};
std::atomic<bool> writable{false};
std::atomic<int> registered{0};  // 0 not tried, 1 registered, -1 refused

flock byte_range(short type, uint32_t byte) {
  flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return fl;
}

long membarrier(int cmd) {
  return syscall(SYS_membarrier, cmd, 0, 0);
}

}  // namespace

// A new description of the file behind `mapping_fd` (dup would share the mapping's), read-write
// where allowed; -1 when neither `path` opens that same file.
static int open_same_file(const char* path, int mapping_fd, bool* rw) {
  struct stat mapped;
  if (fstat(mapping_fd, &mapped) != 0) return -1;
  // Through /proc first: it names the very file even after the name was replaced.  A process
  // that changed its user may not read its own /proc entries; the name is tried then.
  char proc[48];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", mapping_fd);
  for (const char* name : {static_cast<const char*>(proc), path}) {
    if (name == nullptr) continue;
    for (const bool want_rw : {true, false}) {
      const int fd = open(name, (want_rw ? O_RDWR : O_RDONLY) | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st;
      if (fstat(fd, &st) == 0 && st.st_dev == mapped.st_dev && st.st_ino == mapped.st_ino) {
        *rw = want_rw;
        return fd;
      }
      close(fd);
    }
  }
  return -1;
}

bool liveness_open(int mapping_fd, const char* path) {
  std::lock_guard guard(open_lock);
  if (description.load() >= 0) return true;
  const int saved = errno;
  bool rw = false;
  const int fd = open_same_file(path, mapping_fd, &rw);
  errno = saved;
  if (fd < 0) return false;
  writable.store(rw);
  description.store(fd);
  return true;
}

void liveness_close() {
  std::lock_guard guard(open_lock);
  const int fd = description.exchange(-1);
  if (fd >= 0) close(fd);
}

void liveness_forget_after_fork() {
  // Closing the inherited fd leaves the parent's locks alone: the parent still holds the
  // description.
  const int fd = description.exchange(-1);
  if (fd >= 0) close(fd);
  new (&open_lock) std::mutex;
  registered.store(0);
}

taken byte_lock(uint32_t byte, bool exclusive) {
  const int fd = description.load();
  if (fd < 0 || (exclusive && !writable.load())) return taken::unavailable;
  flock fl = byte_range(exclusive ? F_WRLCK : F_RDLCK, byte);
  const int saved = errno;
  taken t = taken::yes;
  if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    t = errno == EAGAIN || errno == EACCES ? taken::busy : taken::unavailable;
  }
  errno = saved;
  return t;
}

void byte_unlock(uint32_t byte) {
  const int fd = description.load();
  if (fd < 0) return;
  flock fl = byte_range(F_UNLCK, byte);
  const int saved = errno;
  (void)fcntl(fd, F_OFD_SETLK, &fl);
  errno = saved;
}

// A probe takes the conflicting lock and gives it back at once; F_OFD_GETLK would avoid the
// round trip, but not every kernel answers it.
holder byte_holder(uint32_t byte, bool exclusive_probe) {
  const int fd = description.load();
  if (fd < 0 || (exclusive_probe && !writable.load())) return holder::unknown;
  flock fl = byte_range(exclusive_probe ? F_WRLCK : F_RDLCK, byte);
  const int saved = errno;
  holder h = holder::unknown;
  if (fcntl(fd, F_OFD_SETLK, &fl) == 0) {
    fl.l_type = F_UNLCK;
    (void)fcntl(fd, F_OFD_SETLK, &fl);
    h = holder::absent;
  } else if (errno == EAGAIN || errno == EACCES) {
    h = holder::present;
  }
  errno = saved;
  return h;
}

// A process's PID namespace is fixed for its life (unshare changes only its children's), so it
// is read once per process: slot tests ask for it on every poll of a waiting writer.
uint32_t self_pid_namespace() {
  static std::atomic<uint64_t> known{0};  // pid in the high half, namespace inode in the low
  const uint64_t pid = static_cast<uint32_t>(self_pid());
  const uint64_t cached = known.load(std::memory_order_relaxed);
  if (cached != 0 && (cached >> 32) == pid) return static_cast<uint32_t>(cached);
  struct stat st;
  if (stat("/proc/self/ns/pid", &st) != 0) return 0;
  const uint32_t ns = static_cast<uint32_t>(st.st_ino);
  known.store((pid << 32) | ns, std::memory_order_relaxed);
  return ns;
}

bool asymmetric_fence_available() {
  const long mask = membarrier(MEMBARRIER_CMD_QUERY);
  return mask > 0 && (mask & MEMBARRIER_CMD_GLOBAL_EXPEDITED) != 0 &&
         (mask & MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED) != 0;
}

bool register_asymmetric_reader() {
  int state = registered.load(std::memory_order_acquire);
  if (state == 0) {
    const int saved = errno;
    state = membarrier(MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED) == 0 ? 1 : -1;
    errno = saved;
    registered.store(state, std::memory_order_release);
  }
  return state == 1;
}

bool asymmetric_fence() {
  const int saved = errno;
  const bool ok = membarrier(MEMBARRIER_CMD_GLOBAL_EXPEDITED) == 0;
  errno = saved;
  return ok;
}

}  // namespace morva::platform::lock
