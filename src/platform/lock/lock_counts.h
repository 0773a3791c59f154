// Test instrumentation of the lock: counts of its operations and its letters in the lock event
// log.  Counts are kept per thread, on the thread's own cache lines, so counting adds no shared
// write to the read fast path; the test interface sums them.
#pragma once

namespace morva::platform::lock {

void count_read_acquire();
void count_read_release();
void count_have();
void count_write_acquire();
void count_write_release();
void count_reclaim();

// Adds `what` to the process's lock event log unless the log is switched off for the lock.
void log_lock_event(char what);

// In a forked child: the parent's other threads are gone; their counts stay in the totals.
void counts_after_fork_in_child();

// The log line for a lock segment whose format this program does not know.
void shm_lock_log_refusal();

}  // namespace morva::platform::lock
