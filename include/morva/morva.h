/*
 * libmorva: the client library of the IPv6 unicast RIB.
 *
 * A routing process calls morva_api_init() once, registers its clients, sends route batches and
 * other requests to the RIB server, and reads the RIB in place under the reader lock.  Every
 * pointer into shared memory that a function hands out is valid only while the reader lock is
 * held.  Functions return 1 for success or truth and 0 for failure unless said otherwise.
 *
 * This header compiles as C11 and as C++.
 */
#ifndef MORVA_MORVA_H
#define MORVA_MORVA_H

#include <stddef.h>
#include <stdint.h>

#include <morva/layout.h>

#if defined(MORVA_BUILDING_LIBRARY)
#define MORVA_API __attribute__((visibility("default")))
#else
#define MORVA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Handles the platform hands out; their contents are the platform's. */
typedef struct sm_handle_desc *morva_shm_handle;
typedef struct tsp_rwlock *morva_lock_handle;

/* ============================================================================================
 * Library state and start-up
 * ========================================================================================== */

/* Client-side state, exported so that callers and the inline forms below can read it. */
typedef struct morva_clt_t {
  morva_shm_handle shm_main;   /* "/rsw/shm/morva" */
  morva_shm_handle shm_pib;    /* "/rsw/shm/morva-pib" */
  morva_shm_handle shm_notify; /* "/rsw/shm/morva-notify"; kept for callers */
  uint32_t shm_main_dyn;       /* dynamic-mapping context of the main segment */
  morva_lock_handle lock;      /* the cross-process reader-writer lock; null until created */
  morva_pib_root *pib_root;
  morva_ravl_head *tib_tree; /* always &tib_head once started */
  morva_ravl_head tib_head;  /* process-local replica of the TIB tree's head */
  uint8_t *loadshare_params; /* ls_mode and ls_param in the main segment's root block */
  uint8_t no_lock;           /* nonzero: reader-lock operations succeed without locking */
} morva_clt_t;

/* Zero until start-up completes, then the address of the PIB segment's root block. */
extern MORVA_API uint32_t morva_api;
extern MORVA_API morva_clt_t morva_clt;

/* @@section start-up */

/* ============================================================================================
 * Start-up semaphore
 * ========================================================================================== */

/* @@section semaphore */

/* ============================================================================================
 * Reader lock
 * ========================================================================================== */

/* @@section reader-lock */

/* ============================================================================================
 * Logging, message catalogue and debug switches
 * ========================================================================================== */

/* @@section logging */

/* ============================================================================================
 * Registration
 * ========================================================================================== */

/* @@section registration */

/* ============================================================================================
 * Requests: route and RNH batches, notifications, client state
 * ========================================================================================== */

/* @@section requests */

/* ============================================================================================
 * Table and client lookup
 * ========================================================================================== */

/* @@section tables */

/* ============================================================================================
 * Route lookup and walks
 * ========================================================================================== */

/* @@section routes */

/* ============================================================================================
 * Route and next-hop accessors; more-specific test
 * ========================================================================================== */

/* @@section accessors */

/* ============================================================================================
 * Next-hop resolution, load share, multicast path, next-hop walks
 * ========================================================================================== */

/* @@section paths */

/* ============================================================================================
 * Redistribution, owner and type checks
 * ========================================================================================== */

/* @@section redistribution */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MORVA_MORVA_H */
