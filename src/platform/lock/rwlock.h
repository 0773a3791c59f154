// The cross-process reader-writer lock that separates the RIB server's writes from the clients'
// reads.  One handle per process.  Read holds nest per thread and never block while the thread
// already holds the lock, even with a writer waiting.  The acquire hook runs inside every
// acquisition, before it returns.
#pragma once

#include <morva/morva.h>

extern "C" {

typedef int (*tsp_acquire_hook)(morva_lock_handle lock, void *arg);

// Arguments fixed at 0 and 9 by the library.  Null on failure.
morva_lock_handle tsp_create_rwsem_lock(int arg0, int arg1);

int tsp_set_acquire_lock_hook(morva_lock_handle lock, tsp_acquire_hook hook, void *arg);

// Nonzero on success; a null handle is refused with 0.
int tsp_lock_acquire_rdlock(morva_lock_handle lock);
int tsp_lock_release_rdlock(morva_lock_handle lock);

// Nonzero when the calling thread holds the read lock.
int tsp_lock_have_rdlock(morva_lock_handle lock);

}  // extern "C"
