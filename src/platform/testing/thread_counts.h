// Call counts of the platform's hot paths, kept per thread on the thread's own cache lines, so
// that counting adds no write to a line that other threads write: readers of the lock on
// several cores must not slow each other down for the sake of the test interface.
//
// Counting sits on the path of every lock acquisition, so it is inline: one thread-local
// increment, plus a call on a thread's first count to list the thread for the sums.
#pragma once

#include <atomic>
#include <cstdint>

namespace morva::platform {

enum class hot_count : int {
  lock_read_acquire,
  lock_read_release,
  lock_have,
  lock_write_acquire,
  lock_write_release,
  lock_reclaim,
  lock_eviction,
  shm_reopen,
  tarn_read_acquire,
  tarn_read_release,
  kinds,
};

// One thread's counts.  Trivially destructible, so a thread reaches it with a plain load from
// the thread pointer; what the thread counted is moved to the retired totals when it ends.
struct ThreadCounts {
  // Written only by its thread (and zeroed by a clear), read by whoever sums.
  std::atomic<uint64_t> n[static_cast<int>(hot_count::kinds)];
  ThreadCounts* next;
  ThreadCounts* prev;
  bool listed;
};

extern constinit thread_local ThreadCounts thread_counts __attribute__((tls_model("initial-exec")));

// Lists the calling thread, so the sums see its counts and its end retires them.
void list_thread_counts();

// Adds one for the calling thread.
inline void count_hot(hot_count which) {
  ThreadCounts& c = thread_counts;
  if (!c.listed) [[unlikely]]
    list_thread_counts();
  // Only this thread adds to its counts, so a load and a store do.
  std::atomic<uint64_t>& n = c.n[static_cast<int>(which)];
  n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Adds one for a calling thread that is listed already: the lock's inline paths, reached only
// after an out-of-line call of the thread has counted (and so listed it).
inline void count_listed(hot_count which) {
  std::atomic<uint64_t>& n = thread_counts.n[static_cast<int>(which)];
  n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The sum over every thread of the process, those that ended included.
uint64_t hot_counted(hot_count which);
// Zeroes the counts from `first` up to and including `last`, for every thread.
void clear_hot_counts(hot_count first, hot_count last);

}  // namespace morva::platform
