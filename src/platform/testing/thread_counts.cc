#include "platform/testing/thread_counts.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>

namespace morva::platform {
namespace {

constexpr int kKinds = static_cast<int>(hot_count::kinds);

// Written only by its thread (and zeroed by a clear), read by whoever sums.
struct ThreadCounts {
  std::atomic<uint64_t> n[kKinds] = {};
  ThreadCounts* next = nullptr;
  ThreadCounts* prev = nullptr;
  bool listed = false;
  ~ThreadCounts();
};

// The threads that have counted, and what the threads that ended had counted.
struct Registry {
  std::mutex lock;
  ThreadCounts* head = nullptr;
  uint64_t retired[kKinds] = {};
};

thread_local ThreadCounts mine;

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

ThreadCounts::~ThreadCounts() {
  if (!listed) return;
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  for (int k = 0; k < kKinds; ++k) r.retired[k] += n[k].load(std::memory_order_relaxed);
  unlist(r, this);
}

// The child has one thread; the others' counts stay in the totals.
void after_fork_in_child() {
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

}  // namespace

void count_hot(hot_count which) {
  ThreadCounts& c = mine;
  if (!c.listed) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    c.next = r.head;
    if (r.head != nullptr) r.head->prev = &c;
    r.head = &c;
    c.listed = true;
  }
  // Only this thread adds to its counts, so a load and a store do.
  std::atomic<uint64_t>& n = c.n[static_cast<int>(which)];
  n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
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
