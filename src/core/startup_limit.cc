// The address-space limit that start-up adjusts to the main segment's size.  The limit is read
// through the system manager so that its answer can be steered, and only the change against
// the size handled last is applied.
#include <morva/morva.h>
#include <sys/resource.h>

#include "core/lib_priv.h"
#include "core/rlimit_shift.h"
#include "platform/sys/sysmgr.h"

extern "C" {

MORVA_API int morva_shm_as_setrlimit(uint32_t size) {
  if (size == morva_lib_priv.shm_size) return 1;
  rlim_t old_excess = morva_segment_excess(morva_lib_priv.shm_size);
  rlim_t new_excess = morva_segment_excess(size);
  if (old_excess == 0 && new_excess == 0) {
    morva_lib_priv.shm_size = size;
    return 1;
  }
  struct rlimit limit;
  if (sysmgr_getrlimit(RLIMIT_AS, &limit) != 0) return 0;
  (void)sysmgr_setrlimit(RLIMIT_AS, morva_rlimit_shift(limit.rlim_cur, old_excess, new_excess),
                         morva_rlimit_shift(limit.rlim_max, old_excess, new_excess));
  morva_lib_priv.shm_size = size;
  return 1;
}

}  // extern "C"
