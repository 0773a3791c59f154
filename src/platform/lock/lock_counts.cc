#include "platform/lock/lock_counts.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include <morva/layout.h>

#include "platform/log/syslog.h"
#include "platform/testing/platform_test.h"

namespace morva::platform::lock {
namespace {

enum Kind { kReadAcquire, kReadRelease, kHave, kWriteAcquire, kWriteRelease, kReclaim, kKinds };

// Written only by its thread (and zeroed by a reset), read by whoever sums.
struct ThreadCounts {
  std::atomic<uint64_t> n[kKinds] = {};
  ThreadCounts* next = nullptr;
  ThreadCounts* prev = nullptr;
  bool listed = false;
  ~ThreadCounts();
};

// The threads that have counted, and what threads that ended had counted.
struct Registry {
  std::mutex lock;
  ThreadCounts* head = nullptr;
  uint64_t retired[kKinds] = {};
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may end after static destruction
  return *r;
}

std::atomic<bool> event_log_on{true};

void unlist(Registry& r, ThreadCounts* c) {
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (r.head == c) r.head = c->next;
  c->next = c->prev = nullptr;
  c->listed = false;
}

ThreadCounts::~ThreadCounts() {
  if (!listed) return;
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  for (int k = 0; k < kKinds; ++k) r.retired[k] += n[k].load(std::memory_order_relaxed);
  unlist(r, this);
}

thread_local ThreadCounts mine;

void bump(Kind k) {
  ThreadCounts& c = mine;
  if (!c.listed) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    c.next = r.head;
    if (r.head != nullptr) r.head->prev = &c;
    r.head = &c;
    c.listed = true;
  }
  // Only this thread adds to its counts, so a plain load and store is enough.
  c.n[k].store(c.n[k].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

void count_read_acquire() { bump(kReadAcquire); }
void count_read_release() { bump(kReadRelease); }
void count_have() { bump(kHave); }
void count_write_acquire() { bump(kWriteAcquire); }
void count_write_release() { bump(kWriteRelease); }
void count_reclaim() { bump(kReclaim); }

void log_lock_event(char what) {
  if (event_log_on.load(std::memory_order_relaxed)) morva::platform_test::record_lock_event(what);
}

void counts_after_fork_in_child() {
  Registry& r = registry();
  new (&r.lock) std::mutex;
  for (ThreadCounts* c = r.head; c != nullptr;) {
    ThreadCounts* next = c->next;
    if (c != &mine) {
      for (int k = 0; k < kKinds; ++k) r.retired[k] += c->n[k].load(std::memory_order_relaxed);
      unlist(r, c);
    }
    c = next;
  }
}

void shm_lock_log_refusal() {
  vess_syslog(3, "lock segment \"%s\" refused: its format is not 0x%08x", MORVA_LOCK_SEGMENT_NAME,
              MORVA_LOCK_FORMAT);
}

}  // namespace morva::platform::lock

namespace morva::platform_test {

using platform::lock::kKinds;
using platform::lock::registry;

lock_stats lock_counts() {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  uint64_t sum[kKinds];
  for (int k = 0; k < kKinds; ++k) sum[k] = r.retired[k];
  for (auto* c = r.head; c != nullptr; c = c->next) {
    for (int k = 0; k < kKinds; ++k) sum[k] += c->n[k].load(std::memory_order_relaxed);
  }
  using namespace platform::lock;
  return {sum[kReadAcquire],  sum[kReadRelease],   sum[kHave],
          sum[kWriteAcquire], sum[kWriteRelease], sum[kReclaim]};
}

void log_rwlock_events(bool on) { platform::lock::event_log_on.store(on); }

void reset_lock() {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  for (int k = 0; k < kKinds; ++k) r.retired[k] = 0;
  for (auto* c = r.head; c != nullptr; c = c->next) {
    for (int k = 0; k < kKinds; ++k) c->n[k].store(0, std::memory_order_relaxed);
  }
  platform::lock::event_log_on.store(true);
}

}  // namespace morva::platform_test
