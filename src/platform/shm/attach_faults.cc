// Test instrumentation of the manager: injected attach failures and call counts.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/shm/mapping_table.h"
#include "platform/testing/platform_test.h"
#include "platform/testing/thread_counts.h"

namespace morva::platform::shm {
namespace {

struct AttachFault {
  char name[128];
  // 0 marks the slot free, so an injected error must be nonzero.
  int error;
};

struct Instrumentation {
  std::mutex lock;
  AttachFault faults[8] = {};
  std::atomic<uint64_t> opens{0};
  std::atomic<uint64_t> remaps{0};
  // Set with the first fault and cleared only by the reset, not when the last fault is used up.
  std::atomic<bool> armed{false};
};

Instrumentation& instrumentation() {
  static Instrumentation i;
  return i;
}

}  // namespace

bool take_attach_fault(const char* name, int* error) {
  Instrumentation& in = instrumentation();
  // Until a test arms a fault, an attach pays one load here and does not take the lock.
  if (!in.armed.load(std::memory_order_acquire)) return false;
  std::lock_guard guard(in.lock);
  for (AttachFault& f : in.faults) {
    if (f.error != 0 && std::strcmp(f.name, name) == 0) {
      *error = f.error;
      // Freeing the slot makes the fault fire once; two faults set for one name fail two attaches.
      f.error = 0;
      return true;
    }
  }
  return false;
}

// attach calls this before it checks its arguments, so refused attempts count as well.
void count_open() {
  instrumentation().opens.fetch_add(1, std::memory_order_relaxed);
}
// Counts growth taken in, also where the whole window was mapped already and no mmap was needed.
void count_remap() {
  instrumentation().remaps.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace morva::platform::shm

namespace morva::platform_test {

using platform::shm::instrumentation;

// False when all eight slots still hold a fault that no attach has taken.
bool fail_shm_attach(const char* name, int error) {
  auto& in = instrumentation();
  std::lock_guard guard(in.lock);
  for (auto& f : in.faults) {
    if (f.error == 0) {
      std::snprintf(f.name, sizeof f.name, "%s", name);
      f.error = error;
      in.armed.store(true, std::memory_order_release);
      return true;
    }
  }
  return false;
}

uint64_t shm_open_count() {
  return instrumentation().opens.load();
}
uint64_t shm_reopen_count() {
  return platform::hot_counted(platform::hot_count::shm_reopen);
}
uint64_t shm_remap_count() {
  return instrumentation().remaps.load();
}

void reset_shared_memory() {
  auto& in = instrumentation();
  std::lock_guard guard(in.lock);
  for (auto& f : in.faults) {
    f.name[0] = '\0';
    f.error = 0;
  }
  in.armed.store(false);
  in.opens.store(0);
  platform::clear_hot_counts(platform::hot_count::shm_reopen, platform::hot_count::shm_reopen);
  in.remaps.store(0);
}

}  // namespace morva::platform_test
