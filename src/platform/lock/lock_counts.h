// Test instrumentation of the lock: counts of its operations (kept per thread, see
// platform/testing/thread_counts.h) and its letters in the lock event log.
#pragma once

#include <atomic>

#include "platform/testing/platform_test.h"
#include "platform/testing/thread_counts.h"

namespace morva::platform::lock {

inline void count_read_acquire() {
  count_hot(hot_count::lock_read_acquire);
}
inline void count_read_release() {
  count_hot(hot_count::lock_read_release);
}
inline void count_have() {
  count_hot(hot_count::lock_have);
}
inline void count_write_acquire() {
  count_hot(hot_count::lock_write_acquire);
}
inline void count_write_release() {
  count_hot(hot_count::lock_write_release);
}
inline void count_reclaim() {
  count_hot(hot_count::lock_reclaim);
}
inline void count_eviction() {
  count_hot(hot_count::lock_eviction);
}

extern std::atomic<bool> event_log_on;

// Switches the lock event log (the flag and its bit in the lock's generation word).
void set_event_log(bool on);

// Adds `what` to the process's lock event log unless the log is switched off for the lock.
inline void log_lock_event(char what) {
  if (event_log_on.load(std::memory_order_relaxed)) [[unlikely]]
    morva::platform_test::record_lock_event(what);
}

// The log line for a lock segment whose format this program does not know.
void shm_lock_log_refusal();

}  // namespace morva::platform::lock
