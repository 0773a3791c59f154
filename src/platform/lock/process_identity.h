// Who holds a reader slot: a process is its pid together with its start time, so that a pid the
// system has handed to a new process is not mistaken for the slot's owner.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace morva::platform::lock {

struct process_state {
  bool exists;     // /proc knows the pid and the process has not exited (not a zombie)
  uint64_t start;  // start time in clock ticks since boot; 0 when unknown
};

// The state of process `pid`, read from /proc/<pid>/stat.
process_state process_state_of(pid_t pid);

// This process's pid and start time, read once per process (again after a fork).
pid_t self_pid();
uint64_t self_start();
void forget_self();

// Futex waits and wakes on a 32-bit word in shared memory (not process-private).
// Waits while *word == expected, at most timeout_us microseconds.
void futex_wait(uint32_t* word, uint32_t expected, long timeout_us);
void futex_wake_all(uint32_t* word);

}  // namespace morva::platform::lock
