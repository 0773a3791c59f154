#include "platform/testing/thread_counts.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>

namespace morva::platform {

constinit thread_local ThreadCounts thread_counts = {};

namespace {

constexpr int kKinds = static_cast<int>(hot_count::kinds);

// The threads that have counted, and what the threads that ended had counted.
struct Registry {
  std::mutex lock;
  ThreadCounts* head = nullptr;
  uint64_t retired[kKinds] = {};
};

// Constructed on a thread's listing; its destructor retires the thread's counts.
struct Retirer {
  ~Retirer();
};
thread_local Retirer retirer;

void after_fork_in_child();

Registry& registry() {
  // Never destroyed: threads may end after static destruction has begun.
  static Registry* r = [] {
    pthread_atfork(nullptr, nullptr, after_fork_in_child);
    return new Registry;
  }();
  return *r;
}

void unlist(Registry& r, ThreadCounts* c) {
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (r.head == c) r.head = c->next;
  c->next = c->prev = nullptr;
  c->listed = false;
}

Retirer::~Retirer() {
  ThreadCounts& c = thread_counts;
  if (!c.listed) return;
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  for (int k = 0; k < kKinds; ++k) r.retired[k] += c.n[k].load(std::memory_order_relaxed);
  unlist(r, &c);
}

// The child has one thread; the others' counts stay in the totals.
void after_fork_in_child() {
  Registry& r = registry();
  new (&r.lock) std::mutex;
  for (ThreadCounts* c = r.head; c != nullptr;) {
    ThreadCounts* next = c->next;
    if (c != &thread_counts) {
      for (int k = 0; k < kKinds; ++k) r.retired[k] += c->n[k].load(std::memory_order_relaxed);
      unlist(r, c);
    }
    c = next;
  }
}

}  // namespace

void list_thread_counts() {
  ThreadCounts& c = thread_counts;
  Registry& r = registry();
  {
    std::lock_guard guard(r.lock);
    c.next = r.head;
    c.prev = nullptr;
    if (r.head != nullptr) r.head->prev = &c;
    r.head = &c;
    c.listed = true;
  }
  (void)&retirer;  // first use in this thread: arms the retirement at its end
}

uint64_t hot_counted(hot_count which) {
  const int k = static_cast<int>(which);
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  uint64_t sum = r.retired[k];
  for (ThreadCounts* c = r.head; c != nullptr; c = c->next) {
    sum += c->n[k].load(std::memory_order_relaxed);
  }
  return sum;
}

void clear_hot_counts(hot_count first, hot_count last) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  for (int k = static_cast<int>(first); k <= static_cast<int>(last); ++k) {
    r.retired[k] = 0;
    for (ThreadCounts* c = r.head; c != nullptr; c = c->next) {
      c->n[k].store(0, std::memory_order_relaxed);
    }
  }
}

}  // namespace morva::platform
