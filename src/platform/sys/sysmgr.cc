// System manager, endpoint, copy and clock services.
#include "platform/sys/sysmgr.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/sys/settings.h"
#include "platform/sys/sysmgr_test.h"

namespace morva::platform {
namespace {

// Shared by the test hooks below and the two limit calls at the end of the file; each access holds
// `lock`.
struct Limits {
  std::mutex lock;
  int getrlimit_errno = 0;  // nonzero: getrlimit fails with it
  // Checked after getrlimit_errno, so an injected failure wins when both are set.
  bool have_answer = false;
  struct rlimit answer = {};
  bool apply_setrlimit = true;
  setrlimit_call last = {};
  uint64_t setrlimit_calls = 0;
};

// A function-local static is built on first use, so callers may come from other files' static
// initialisers.
Limits& limits() {
  static Limits l;
  return l;
}

// Kept as atomics outside Limits so that reading the clock takes no lock.
std::atomic<bool> clock_frozen{false};
std::atomic<uint64_t> frozen_clock{0};

}  // namespace

void sysmgr_fail_getrlimit(int err) {
  std::lock_guard guard(limits().lock);
  limits().getrlimit_errno = err;
}

void sysmgr_answer_getrlimit(bool on, rlim_t soft, rlim_t hard) {
  std::lock_guard guard(limits().lock);
  limits().have_answer = on;
  limits().answer = {soft, hard};
}

void sysmgr_apply_setrlimit(bool on) {
  std::lock_guard guard(limits().lock);
  limits().apply_setrlimit = on;
}

setrlimit_call sysmgr_last_setrlimit() {
  std::lock_guard guard(limits().lock);
  return limits().last;
}

uint64_t sysmgr_setrlimit_calls() {
  std::lock_guard guard(limits().lock);
  return limits().setrlimit_calls;
}

void sysmgr_freeze_clock(bool on, uint64_t now_ns) {
  frozen_clock.store(now_ns, std::memory_order_relaxed);
  // Stored after the time, with release order: a reader whose acquire load sees the flag on also
  // sees the time that goes with it.
  clock_frozen.store(on, std::memory_order_release);
}

void sysmgr_reset() {
  {
    std::lock_guard guard(limits().lock);
    Limits& l = limits();
    l.getrlimit_errno = 0;
    l.have_answer = false;
    l.apply_setrlimit = true;
    l.last = {};
    l.setrlimit_calls = 0;
  }
  sysmgr_freeze_clock(false, 0);
}

}  // namespace morva::platform

extern "C" {

uint32_t sysmgr_get_vdc_ctxt(void) {
  return morva::platform::vdc_number();
}

int sysmgr_setrlimit(int resource, rlim_t soft, rlim_t hard) {
  using namespace morva::platform;
  Limits& l = limits();
  std::unique_lock guard(l.lock);
  // Recorded ahead of the switch and the system call, so suppressed and refused calls count too.
  l.last = {resource, soft, hard};
  ++l.setrlimit_calls;
  if (!l.apply_setrlimit) return 0;
  // The system call uses just this call's arguments, so the lock need not be held across it.
  guard.unlock();
  const struct rlimit value = {soft, hard};
  return setrlimit(static_cast<__rlimit_resource_t>(resource), &value);
}

int sysmgr_getrlimit(int resource, struct rlimit* limit) {
  using namespace morva::platform;
  Limits& l = limits();
  {
    std::lock_guard guard(l.lock);
    // With an error injected, *limit is left untouched, as the answer is not reached.
    if (l.getrlimit_errno != 0) {
      errno = l.getrlimit_errno;
      return -1;
    }
    if (l.have_answer) {
      *limit = l.answer;
      return 0;
    }
  }
  return getrlimit(static_cast<__rlimit_resource_t>(resource), limit);
}

// The endpoint id is the process id: stable for the process's life and known to a peer that
// reads the sender's credentials from its socket, so the server can check what a header claims.
uint32_t ksink_get_epid(int pid) {
  return static_cast<uint32_t>(pid);
}

// The loop stops one short of `size` to leave room for the terminator: "abcdef" into size 4 copies
// "abc" and returns 3. A null src gives an empty string. The result never tells the source's full
// length.
size_t ksink_strcpy(char* dest, const char* src, size_t size) {
  if (dest == nullptr || size == 0) return 0;
  size_t n = 0;
  if (src != nullptr) {
    while (n + 1 < size && src[n] != '\0') ++n;
    std::memcpy(dest, src, n);
  }
  dest[n] = '\0';
  return n;
}

void brix_sys_mclock_get(void* stamp) {
  using namespace morva::platform;
  uint64_t now;
  if (clock_frozen.load(std::memory_order_acquire)) {
    now = frozen_clock.load(std::memory_order_relaxed);
  } else {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
    now = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
  }
  std::memcpy(stamp, &now, sizeof now);
}

}  // extern "C"
