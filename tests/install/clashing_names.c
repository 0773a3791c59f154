/*
 * Linked into the example client: functions named like the platform services libmorva uses
 * inside (common names in routing code).  The library must never call them; if it did, the
 * client would stop here instead of finding its route.
 */
#include <stdio.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

static void clashed(const char* name) {
  fprintf(stderr, "libmorva called the client's %s\n", name);
  abort();
}

void* pt_lookup(void* root, const void* key, int length, int flags) {
  (void)root, (void)key, (void)length, (void)flags;
  clashed("pt_lookup");
  return NULL;
}
int pt_lookup_return_leafs(void) {
  clashed("pt_lookup_return_leafs");
  return 0;
}
int sm_open(void) {
  clashed("sm_open");
  return 1;
}
int mts_send(void) {
  clashed("mts_send");
  return -1;
}
int tsp_lock_acquire_rdlock(void) {
  clashed("tsp_lock_acquire_rdlock");
  return 0;
}

#ifdef __cplusplus
} /* extern "C" */
#endif
