// The cross-process reader-writer lock that separates the RIB server's writes from the clients'
// reads.  One handle per process.  Read holds nest per thread and never block while the thread
// already holds the lock, even with a writer waiting.  The acquire hook runs inside every
// acquisition, before it returns.
//
// The lock lives in the VDC's lock segment, which the owner (the RIB server) creates next to the
// RIB segments.  Each reading thread keeps a slot of its own there; a writer excludes the
// readers of every process and reclaims the slot of a process that died holding the lock.
#pragma once

#include <morva/morva.h>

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

// ---- Owner side (the RIB server and the store) ----

// Creates the VDC's lock segment, replacing a leftover (the lock is free and has no readers), and
// returns this process's handle on it: the same handle tsp_create_rwsem_lock answers in this
// process from then on.  Null on failure; EBUSY when this process already owns the lock.
morva_lock_handle tsp_lock_create_owner(void);

// Deletes the lock segment and gives up the owner's handle; calls on it are refused afterwards
// until a new tsp_lock_create_owner makes it valid again.  Nonzero on success.
int tsp_lock_remove_owner(morva_lock_handle lock);

// The write lock: waits until no thread of any process holds the read lock and excludes new
// readers until released.  A reader process that dies holding the lock is detected while waiting
// and its holds dropped.  Not nested; refused (0, EDEADLK) for a thread holding the read lock.
// Read holds the writing thread takes meanwhile do not block and outlast the release.
int tsp_lock_acquire_wrlock(morva_lock_handle lock);
int tsp_lock_release_wrlock(morva_lock_handle lock);

// Gives up a reader's handle and this process's slots.  For tests that start over; the library
// keeps its handle for the life of the process.  The owner's handle is refused (EPERM).
int tsp_destroy_rwsem_lock(morva_lock_handle lock);

}  // extern "C"
