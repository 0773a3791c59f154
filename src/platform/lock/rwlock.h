// The cross-process reader-writer lock that separates the RIB server's writes from the clients'
// reads.  One handle per process.  Read holds nest per thread and never block while the thread
// already holds the lock, even with a writer waiting.  The acquire hook runs inside every
// acquisition, before it returns, refused ones included (so a reader that reads through a refusal
// has its mapping as large as the segment).
//
// The lock lives in the VDC's lock segment, which the owner (the RIB server) creates next to the
// RIB segments.  Each reading thread keeps a slot of its own there; a writer excludes the
// readers of every process, reclaims the slot of a process that died holding the lock and evicts
// a hold that outlasts the segment's stall bound.
//
// Refusals of an outermost read acquisition, by errno:
//   EAGAIN      every slot is taken by a live process;
//   EOWNERDEAD  the writer died holding the write lock: what it was changing may be half done,
//               and nobody will finish it until a new server makes a new lock;
//   ESTALE      the lock was retired: its server stopped, or a new one replaced it; the process
//               must start up again to read the new RIB (the old segments stay mapped and
//               unchanged meanwhile);
//   EINVAL      no lock (a null, foreign or destroyed handle).
// A release answers 0 with ECANCELED when the writer evicted the hold it ends.
#pragma once

#include <morva/morva.h>

#include <cstdint>

extern "C" {

typedef int (*tsp_acquire_hook)(morva_lock_handle lock, void* arg);

// Arguments fixed at 0 and 9 by the library.  Attaches the VDC's lock segment; every later call
// in the process returns the same handle.  Null on failure (no lock segment, a foreign format).
morva_lock_handle tsp_create_rwsem_lock(int arg0, int arg1);

// Installs `hook`, called with the lock and `arg` on every acquisition; null removes it.
int tsp_set_acquire_lock_hook(morva_lock_handle lock, tsp_acquire_hook hook, void* arg);

// Nonzero on success; a null handle is refused with 0.
int tsp_lock_acquire_rdlock(morva_lock_handle lock);
int tsp_lock_release_rdlock(morva_lock_handle lock);

// Nonzero when the calling thread holds the read lock.
int tsp_lock_have_rdlock(morva_lock_handle lock);

// The number of reader slots of the lock's segment; 0 for no lock.
uint32_t tsp_lock_slot_count(morva_lock_handle lock);

// Read holds the writer evicted that have not ended yet: their readers may still be following
// links into records changed since.  The slot of a process that has died meanwhile is reclaimed
// instead of counted.  0 for no lock.
uint32_t tsp_lock_evicted_holds(morva_lock_handle lock);

// Whether the process that created the lock segment still runs: 1 yes, 0 no (its pid into *pid
// when not null), -1 when it cannot be told.
int tsp_lock_owner_alive(morva_lock_handle lock, uint32_t* pid);

// ---- Owner side (the RIB server and the store) ----

// Creates the VDC's lock segment, retiring a leftover (its readers are told, its waiting readers
// woken) and returns this process's handle on it: the same handle tsp_create_rwsem_lock answers
// in this process from then on.  The slot count and the stall bound come from the settings
// MORVA_LOCK_SLOTS (default 1024) and MORVA_LOCK_STALL_MS (default 2000; 0 waits for ever);
// MORVA_LOCK_ASYMMETRIC=0 keeps fenced readers where membarrier would do.  Null on failure;
// EBUSY when this process already owns the lock.
morva_lock_handle tsp_lock_create_owner(void);

// Retires the lock, deletes its segment and gives up the owner's handle; calls on it are refused
// afterwards until a new tsp_lock_create_owner makes it valid again.  Nonzero on success.
int tsp_lock_remove_owner(morva_lock_handle lock);

// The write lock: waits until no thread of any process holds the read lock and excludes new
// readers until released.  A reader process that dies holding the lock is detected while waiting
// and its holds dropped; a hold that lasts past the stall bound is evicted with a log line naming
// its pid.  Not nested; refused (0, EDEADLK) for a thread holding the read lock, (0, ESTALE) on a
// retired lock.  Read holds the writing thread takes meanwhile do not block and outlast the
// release.
int tsp_lock_acquire_wrlock(morva_lock_handle lock);
int tsp_lock_release_wrlock(morva_lock_handle lock);

// Gives up a reader's handle and this process's slots; the next tsp_create_rwsem_lock attaches
// the segment anew (a restarted server's).  The owner's handle is refused (EPERM).
int tsp_destroy_rwsem_lock(morva_lock_handle lock);

}  // extern "C"
