// The exported reader-lock operations.  Unlike the internal bracket they report the platform's
// answer, so a caller can tell a refused acquisition.
#include <morva/morva.h>

#include "platform/lock/rwlock.h"

extern "C" {

MORVA_API int morva_acquire_rdlock(void) {
  if (morva_clt.no_lock) return 1;
  return tsp_lock_acquire_rdlock(morva_clt.lock) ? 1 : 0;
}

MORVA_API int morva_release_rdlock(void) {
  if (morva_clt.no_lock) return 1;
  return tsp_lock_release_rdlock(morva_clt.lock) ? 1 : 0;
}

MORVA_API int morva_acquire_rdlock_inline(void) {
  return morva_acquire_rdlock();
}

MORVA_API int morva_release_rdlock_inline(void) {
  return morva_release_rdlock();
}

// Before start-up there is no lock to hold, and nothing a caller reads can change under it yet.
MORVA_API int morva_have_rdlock_inline(void) {
  if (morva_clt.no_lock || !morva_clt.lock) return 1;
  return tsp_lock_have_rdlock(morva_clt.lock) ? 1 : 0;
}

}  // extern "C"
