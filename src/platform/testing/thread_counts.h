// Call counts of the platform's hot paths, kept per thread on the thread's own cache lines, so
// that counting adds no write to a line that other threads write: readers of the lock on
// several cores must not slow each other down for the sake of the test interface.
#pragma once

#include <cstdint>

namespace morva::platform {

enum class hot_count : int {
  lock_read_acquire,
  lock_read_release,
  lock_have,
  lock_write_acquire,
  lock_write_release,
  lock_reclaim,
  shm_reopen,
  kinds,
};

// Adds one for the calling thread.
void count_hot(hot_count which);
// The sum over every thread of the process, those that ended included.
uint64_t hot_counted(hot_count which);
// Zeroes the counts from `first` up to and including `last`, for every thread.
void clear_hot_counts(hot_count first, hot_count last);

}  // namespace morva::platform
