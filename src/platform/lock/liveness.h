// Liveness of the lock's holders, told by the kernel rather than by pids: each process keeps an
// open file description of its own on the lock segment's file and holds single-byte locks on it
// (F_OFD_SETLK) for what it owns.  The kernel drops them when the process dies or execs, in
// whatever PID namespace it runs, so a probe that tries a conflicting lock tells a live holder
// from a gone one where /proc cannot (a reader in a container, a server seen from one).
//
// Locks of this process's own threads share its description and never conflict with its probes:
// callers tell their own process's holdings apart before they probe.
//
// Also here: the asymmetric fence of the read fast path (membarrier(2)).
#pragma once

#include <cstdint>

namespace morva::platform::lock {

// Opens this process's description of the file behind `mapping_fd`, named `path` (again after a
// fork: the child must not share its parent's).  False when it cannot; the probes then answer
// unknown and the locks are not taken.
bool liveness_open(int mapping_fd, const char* path);
void liveness_close();

enum class taken { yes, busy, unavailable };
// Takes a lock on `byte` without waiting: shared, or exclusive (needs a writable description).
// busy: another process holds a conflicting lock; unavailable: no description to lock with.
taken byte_lock(uint32_t byte, bool exclusive);
void byte_unlock(uint32_t byte);

enum class holder { present, absent, unknown };
// Whether another process holds a lock on `byte` that conflicts with the probe: an exclusive
// probe finds shared holders too, a shared one only exclusive holders.
holder byte_holder(uint32_t byte, bool exclusive_probe);

// The inode number (low word) of this process's PID namespace; 0 when unknown.
uint32_t self_pid_namespace();

// Whether this kernel offers the global expedited barrier.
bool asymmetric_fence_available();
// Registers this process for the global expedited barrier, once; false when refused.
bool register_asymmetric_reader();
// Every running thread of every registered process passes a full barrier before this returns.
bool asymmetric_fence();

// Forgets the description after a fork without touching the parent's locks.
void liveness_forget_after_fork();

}  // namespace morva::platform::lock
