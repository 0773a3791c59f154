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

#include <morva/api.h>
#include <morva/layout.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Handles the platform hands out; their contents are the platform's. */
typedef struct sm_handle_desc* morva_shm_handle;
typedef struct tsp_rwlock* morva_lock_handle;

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
  morva_pib_root* pib_root;
  morva_ravl_head* tib_tree; /* always &tib_head once started */
  morva_ravl_head tib_head;  /* process-local replica of the TIB tree's head */
  uint8_t* loadshare_params; /* ls_mode and ls_param in the main segment's root block */
  uint8_t no_lock;           /* nonzero: reader-lock operations succeed without locking */
} morva_clt_t;

/* Zero until start-up completes, then the address of the PIB segment's root block. */
extern MORVA_API uint32_t morva_api;
extern MORVA_API morva_clt_t morva_clt;

/* @@section start-up */

/* Starts the library against the RIB server: waits at the start-up gate, attaches the three
 * segments, adjusts the address-space limit, creates the lock view and its re-mapping hook.
 * 1 when initialised (also when it already was), 0 when a step failed; a failed start-up keeps
 * what it did and a later call runs every step again. */
MORVA_API int morva_api_init(void);
/* Detaches the main and PIB segments and marks the library not initialised. */
MORVA_API void morva_api_close(void);
MORVA_API int morva_is_initialized(void);
/* The largest message a client hands the library in one piece: always 512. */
MORVA_API unsigned morva_get_max_msg_size(void);
/* Raises (or lowers) the address-space limit by what a main segment of `size` bytes needs beyond
 * its first 24 MiB, relative to the size handled last.  0 only when the limit cannot be read. */
MORVA_API int morva_shm_as_setrlimit(uint32_t size);
/* Installed on the lock by start-up; re-maps the main segment on every acquisition. */
MORVA_API int morva_lock_hook(morva_lock_handle lock, void* arg);

/* ============================================================================================
 * Start-up semaphore
 * ========================================================================================== */

/* @@section semaphore */

/* The start-up gate, one named semaphore per virtual device context ("/morva-api-NNN").  The RIB
 * server opens it by posting once; every client waits and posts again, so the gate stays open. */
MORVA_API int morva_api_sem_open(void);
/* Blocks until the gate holds a unit; 1 when one was taken, 0 when the wait was interrupted. */
MORVA_API int morva_api_sem_wait(void);
MORVA_API int morva_api_sem_post(void);
MORVA_API int morva_api_sem_unlink(void);
/* Takes every unit the gate holds, closing it; the number taken. */
MORVA_API int morva_api_sem_clear(void);

/* ============================================================================================
 * Reader lock
 * ========================================================================================== */

/* @@section reader-lock */

/* Bracket reads of shared memory (lookups, walks, accessors on the results) with these.  While
 * morva_clt.no_lock is set they succeed without locking.  Holds nest within a thread. */
MORVA_API int morva_acquire_rdlock(void);
MORVA_API int morva_release_rdlock(void);
/* Out-of-line forms of the acquire and release that this header also offers inline. */
MORVA_API int morva_acquire_rdlock_inline(void);
MORVA_API int morva_release_rdlock_inline(void);
/* 1 when the calling thread holds the reader lock, no_lock is set, or no lock exists yet. */
MORVA_API int morva_have_rdlock_inline(void);

#if defined(__GNUC__) && !defined(MORVA_BUILDING_LIBRARY)
/* Callers that set no_lock pay no call at all; everyone else reaches the library's plain forms.
 * gnu_inline: these definitions are only ever inlined, the symbols come from the library.  The
 * holding test has no plain twin, so it reaches its own out-of-line symbol under a second name
 * (an inline body that called itself would be folded into its own early return). */
#define MORVA_HEADER_INLINE extern inline __attribute__((gnu_inline))
int morva_have_rdlock_outline_(void) __asm__("morva_have_rdlock_inline");
MORVA_HEADER_INLINE int morva_acquire_rdlock_inline(void) {
  return morva_clt.no_lock ? 1 : morva_acquire_rdlock();
}
MORVA_HEADER_INLINE int morva_release_rdlock_inline(void) {
  return morva_clt.no_lock ? 1 : morva_release_rdlock();
}
MORVA_HEADER_INLINE int morva_have_rdlock_inline(void) {
  return (morva_clt.no_lock || !morva_clt.lock) ? 1 : morva_have_rdlock_outline_();
}
#undef MORVA_HEADER_INLINE
#endif

/* ============================================================================================
 * Logging, message catalogue and debug switches
 * ========================================================================================== */

/* @@section logging */

#include <morva/catalogue.h>

/* The command-line context of the command being executed; its contents are the platform's. */
struct cli_context;

/* Logs ASSERT_ERROR with file, line and expression, then a traceback; never aborts. */
MORVA_API void morva_assert_failed_log(const char* expression, const char* file, int line);

/* 0 when the platform reports that this process's virtual device context is not the active one,
 * else 1. */
MORVA_API int morva_should_log_error(void);

/* Switch this library's debug traces on or off for the terminal of the command being executed.
 * 1 = switched; 0 = the command has no terminal name, nothing changed. */
MORVA_API int morva_api_debug_on(const struct cli_context* cli);
MORVA_API int morva_api_debug_off(const struct cli_context* cli);

/* ============================================================================================
 * Registration
 * ========================================================================================== */

/* @@section registration */

/* The caller's description of one client to register. */
typedef struct morva_reg_info {
  const char* name;     /* at most MORVA_CLIENT_NAME_MAX characters */
  uint32_t mts_handle;  /* the handle this client's requests go out on; never MTS's no-handle */
  uint32_t reserved;    /* not read */
  uint32_t flags;       /* MORVA_REG_OPT_* bits are carried to the server; others are ignored */
  uint32_t client_arg;  /* carried to the server unchanged */
  uint16_t client_type; /* 0..MORVA_CLIENT_TYPE_MAX */
} morva_reg_info;

#define MORVA_REG_OPT_BIT31 0x80000000u
#define MORVA_REG_OPT_BIT29 0x20000000u
#define MORVA_REG_OPT_BIT28 0x10000000u
#define MORVA_REG_OPT_BIT27 0x08000000u
/* Taking over a client whose process has gone, keep its routes as they are: the newcomer is an
 * operator's session acting on the client (morva delete, flush), not the protocol restarting,
 * whose routes the server would otherwise remove or age as stale. */
#define MORVA_REG_OPT_RESUME MORVA_REG_OPT_BIT27

/* Registers n (0..10) clients and waits until the server has created their PIBs for this
 * process; out[i] receives client i's PIB.  Blocks for at most about 90 seconds in total. */
MORVA_API int morva_register_vector(int n, const morva_reg_info* info, morva_pib** out);
/* One client; its PIB, or null on any failure. */
MORVA_API morva_pib* morva_register(const morva_reg_info* info);
/* 1 when the deregister request went out (or its refusal was excused). */
MORVA_API int morva_deregister(const char* name);
/* The RIB server's reason ("process 7 holds its most connections (64)", ...) when it refused this
 * process's connection or registration past one of its limits; registration then fails at once
 * with errno ECONNREFUSED.  Empty when it never did. */
MORVA_API const char* morva_last_refusal(void);

/* ============================================================================================
 * Requests: route and RNH batches, notifications, client state
 * ========================================================================================== */

/* @@section requests */

/* Every request returns 1 when each of its messages was accepted by the transport or its refusal
 * excused (the server gone, or this VDC not the active one), 0 otherwise with errno holding the
 * transport's error number.  `client` is the PIB that registration returned.  No request waits
 * for an answer. */

/* Route and RNH batches: the buffer holds `count` records laid end to end (records.h); they go
 * to the server in place, never copied.  Route additions and deletions of any count are split
 * into as many messages as needed. */
MORVA_API int morva_add_route_buf(morva_pib* client, const void* buf, uint32_t count, uint32_t aux);
MORVA_API int morva_delete_route_buf(morva_pib* client, const void* buf, uint32_t count,
                                     uint32_t aux);
MORVA_API int morva_add_rnh_buf(morva_pib* client, const void* buf, uint32_t count, uint32_t aux);
MORVA_API int morva_delete_rnh_buf(morva_pib* client, const void* buf, uint32_t count,
                                   uint32_t aux);
MORVA_API int morva_delete_all_rnhs(morva_pib* client, uint32_t aux);
MORVA_API int morva_delete_all_routes(morva_pib* client, uint32_t aux);
/* `length` bytes of modification records, `count` of them, in one message. */
MORVA_API int morva_modify_routes(morva_pib* client, const void* buf, uint32_t count,
                                  uint32_t length, uint32_t aux);

/* Notification requests.  `name` may be null; at most MORVA_CLIENT_NAME_MAX characters.
 * `kinds` and `selection` are MORVA_NOTIFY_* bits. */
MORVA_API int morva_api_process_notify_request(morva_pib* client, uint32_t key, const char* name,
                                               uint32_t kinds, uint32_t param);
MORVA_API int morva_notify_request(morva_pib* client, uint32_t key, const char* name,
                                   uint32_t param);
MORVA_API int morva_notify_request_backup_route(morva_pib* client, uint32_t key, const char* name,
                                                uint32_t param);
MORVA_API int morva_notify_request_aged_route(morva_pib* client, uint32_t key, const char* name,
                                              uint32_t param);
MORVA_API int morva_notify_request_best_backup_aged_routes(morva_pib* client, uint32_t key,
                                                           const char* name, uint32_t selection,
                                                           uint32_t param);
MORVA_API int morva_denotify_request(morva_pib* client, uint32_t key, const char* name);
/* Hands back a notification's 48-byte block; `kind` nonzero acknowledges the first kind. */
MORVA_API int morva_send_notify_ack(const morva_notify_ack* block, int kind);

/* Client state.  `name` of morva_clt_req_convergence_nfy is a 33-byte field, copied whole. */
MORVA_API int morva_clt_req_convergence_nfy(uint32_t table_id, morva_pib* client, const char* name);
MORVA_API int morva_clt_set_converged(uint32_t table_id, morva_pib* client);
MORVA_API int morva_clt_set_converged_all(morva_pib* client);
MORVA_API int morva_set_pib_stale_time(morva_pib* client, uint32_t stale_time);
MORVA_API int morva_set_aged_route_interval(morva_pib* client, int32_t interval);
/* 1 when the client named `name` has signalled convergence in the table; reads shared memory. */
MORVA_API int morva_clt_is_converged(uint32_t table_id, const char* name);

/* ============================================================================================
 * Receiving what the server sends
 * ========================================================================================== */

/* @@section receive */

/* The largest message the server sends a client. */
#define MORVA_RECEIVE_MAX 972920u

/* Waits up to timeout_ms milliseconds (negative: without limit; 0: not at all) for the next
 * message the RIB server sends on `client`'s transport handle (a notification: a
 * morva_batch_hdr and its records, records.h) and copies it into buffer.  Clients that share one
 * handle share its messages.  1 = a message, *length its bytes.  0 = none, errno saying why:
 * ETIMEDOUT the wait ran out; EINTR a signal came; EPIPE the server closed the connection;
 * EMSGSIZE the message was longer than capacity (it is consumed, *length says how long);
 * EBADF `client` has no handle in this process; EINVAL not initialised or a null argument.
 * Not thread-safe for one handle: one thread receives for it. */
MORVA_API int morva_receive(const morva_pib* client, void* buffer, uint32_t capacity,
                            int timeout_ms, uint32_t* length);

/* ============================================================================================
 * Table and client lookup
 * ========================================================================================== */

/* @@section tables */

/* Every pointer these hand out points into shared memory: hold the reader lock from the lookup
 * to the last use of the result. */

/* The default routing context and its default table, where link-local lookups answer. */
extern MORVA_API const char morva_def_rctxt_name[]; /* "default" */
extern MORVA_API const char morva_def_table_name[]; /* "base" */

/* Orders TIBs and NIBs by the table id in their first word: 1 when a's is greater (unsigned),
 * 2 when less, 0 when equal. */
MORVA_API int morva_tib_ravl_compare(const void* a, const void* b);
/* Name of a TIB life-cycle state; "UNKNOWN" above 6. */
MORVA_API const char* u6tib_state2str(uint32_t state);

MORVA_API morva_tib* morva_get_tib_by_tid(uint32_t table_id);
/* The first TIB in table-id order with both names; the caller holds the reader lock. */
MORVA_API morva_tib* morva_get_tib_by_name(const char* vrf_name, const char* table_name);
MORVA_API morva_nib* morva_get_nib_by_tid(const morva_pib* client, uint32_t table_id);
/* The contribution of `rte` whose path chain holds `nh` (unicast side first), or null. */
MORVA_API morva_rte_nib* morva_get_rte_nib_for_nh(const morva_rte* rte, const morva_nh* nh);
MORVA_API morva_nib* morva_get_nib_for_nh(const morva_rte* rte, const morva_nh* nh);
/* Client names are copied as 33 bytes: NUL-filled when shorter, unterminated when full. */
MORVA_API int morva_pib_name_get(const morva_pib* client, char name[MORVA_NAME_LEN]);
/* Name and type of the owner of the route's first unicast path. */
MORVA_API int morva_get_pib_name(const morva_rte* rte, char name[MORVA_NAME_LEN]);
MORVA_API int morva_get_client_type(const morva_rte* rte, uint32_t* client_type);
/* The first PIB in list order whose name equals `name`, or null (also before start-up). */
MORVA_API morva_pib* morva_get_pib(const char* name);

/* Hand every table (in table-id order) or every client (in list order) to the visitor under the
 * reader lock; a nonzero result ends the walk.  0 when not initialised or without a visitor. */
typedef int (*morva_tib_visitor)(morva_tib* tib, void* arg);
typedef int (*morva_pib_visitor)(morva_pib* client, void* arg);
MORVA_API int morva_get_each_tib(morva_tib_visitor visitor, void* arg);
MORVA_API int morva_get_each_pib(morva_pib_visitor visitor, void* arg);

/* ============================================================================================
 * Route lookup and walks
 * ========================================================================================== */

/* @@section routes */

/* Addresses are 16 bytes in network order; lengths in bits, 0 to 128.  The single lookups read
 * under the caller's hold of the reader lock; the walks and the count hold it themselves. */

/* Called by the walks for each route: the route (null for a leaf without one, unless the walk is
 * restricted to the client's own routes), its prefix bytes inside the tree, its length and the
 * caller's argument.  Nonzero ends the walk.  Runs under the reader lock. */
typedef int (*morva_route_visitor)(morva_rte* rte, const uint8_t* prefix, uint8_t length,
                                   void* arg);

/* The route of exactly addr/length, or null. */
MORVA_API morva_rte* morva_get_route(uint32_t table_id, const uint8_t* addr, uint32_t length);
/* The most specific covering route with a best path on either list; link-local addresses are
 * looked up in the default table whatever table_id says.  The outputs may be null. */
MORVA_API morva_rte* morva_get_best_route_for_prefix(uint32_t table_id, const uint8_t* addr,
                                                     uint32_t length, uint8_t* prefix_out,
                                                     uint8_t* length_out);
MORVA_API morva_rte* morva_get_best_route(uint32_t table_id, const uint8_t* addr,
                                          uint8_t* prefix_out, uint8_t* length_out);
/* The most specific covering route with a unicast best path; *key_out receives the location of
 * the prefix bytes inside the tree.  Both outputs are required. */
MORVA_API morva_rte* morva_get_best_unicast_route(const morva_tib* tib, const uint8_t* addr,
                                                  uint32_t length, const uint8_t** key_out,
                                                  uint8_t* length_out);
/* The most specific route covering the whole address whose best paths include a direct one. */
MORVA_API morva_rte* morva_get_best_direct_route(uint32_t table_id, const uint8_t* addr);
/* The client's contribution on the route, on the side its NIB in the table names, or null. */
MORVA_API morva_rte_nib* morva_is_pib_on_route(const morva_rte* rte, const morva_pib* client,
                                               uint32_t table_id);

/* Walks in prefix order.  With own_routes set only routes the client contributes to are handed
 * over. */
MORVA_API void morva_get_each_route(const morva_pib* client, uint32_t table_id, int own_routes,
                                    morva_route_visitor visitor, void* arg);
/* As morva_get_each_route from the position of addr/length; that prefix itself is skipped. */
MORVA_API void morva_get_each_route_after_prefix(const morva_pib* client, uint32_t table_id,
                                                 const uint8_t* addr, uint32_t length,
                                                 int own_routes, morva_route_visitor visitor,
                                                 void* arg);
/* Visit the first route, or the one after addr/length (the tree writes the found prefix back
 * into addr).  1 when such a leaf exists, whether or not the visitor was called. */
MORVA_API int morva_get_first_route(const morva_pib* client, uint32_t table_id, int own_routes,
                                    morva_route_visitor visitor, void* arg);
MORVA_API int morva_get_next_route(const morva_pib* client, uint32_t table_id, int own_routes,
                                   uint8_t* addr, uint32_t length, morva_route_visitor visitor,
                                   void* arg);
/* Number of the table's prefixes that hold a route; yields the processor when asked. */
MORVA_API uint32_t morva_get_route_number(uint32_t table_id);

/* ============================================================================================
 * Bulk route lookups
 * ========================================================================================== */

/* @@section bulk-lookups */

/* Looks up n addresses in one table under one hold of the reader lock, with the lookups
 * interleaved so that their memory accesses overlap: for many addresses at once this is several
 * times faster than as many morva_get_best_route calls.  addrs holds n addresses of 16 bytes
 * back to back.  routes[i] receives the route morva_get_best_route(table_id, address i, ...)
 * returns (link-local addresses are answered from the default table, as there), or null; when
 * lengths is not null, lengths[i] receives that route's prefix length, 0 where there is none.
 * The routes are valid only while the caller holds the reader lock.  Result: the number of
 * addresses that found a route; 0 with nothing written when not initialised or addrs or routes
 * is null. */
MORVA_API uint32_t morva_get_best_routes(uint32_t table_id, const uint8_t* addrs, uint32_t n,
                                         morva_rte** routes, uint8_t* lengths);

/* ============================================================================================
 * Route and next-hop accessors; more-specific test
 * ========================================================================================== */

/* @@section accessors */

/* Routes and paths handed in come from the lookups above and are read under the caller's hold
 * of the reader lock.  A null route or path yields 0, null or no action. */

/* 1 when one of the route's best paths is attached, local, direct, a wildcard, or has an IPv4
 * next hop. */
MORVA_API int morva_is_route_attached(const morva_rte* rte);
MORVA_API int morva_is_route_local(const morva_rte* rte);
MORVA_API int morva_is_route_direct(const morva_rte* rte);
MORVA_API int morva_is_route_wildcard(const morva_rte* rte);
MORVA_API int morva_check_route_has_v4_best_nh(const morva_rte* rte);

/* Questions about the route's first path. */
MORVA_API int morva_get_route_type(const morva_rte* rte, uint32_t* route_type);
MORVA_API int morva_is_route_static(const morva_rte* rte);
MORVA_API int morva_is_route_discard(const morva_rte* rte);
MORVA_API int morva_is_route_lisp(const morva_rte* rte);
MORVA_API int morva_route_is_cond_flag_set(const morva_rte* rte);
MORVA_API void morva_get_metric(const morva_rte* rte, uint8_t* distance, uint32_t* metric);

MORVA_API int morva_get_best_count(const morva_rte* rte);
MORVA_API int morva_route_is_conv_flag_set(const morva_rte* rte);
MORVA_API int morva_is_route_aged(const morva_rte* rte);
/* 1 when the route's one best path goes directly to the null interface. */
MORVA_API int morva_is_route_drop(const morva_rte* rte);

/* Gateway and interface of the first path, through its resolution when it is recursive;
 * nothing is written for an unresolved one.  Either output may be null. */
MORVA_API void morva_get_nexthop_and_iod(const morva_rte* rte, uint8_t* gateway, uint32_t* iod);
/* The gateway of the last direct path of addr/length's route on interface `iod`; untouched when
 * none matches. */
MORVA_API void morva_get_nexthop_from_iod(uint32_t table_id, const uint8_t* addr, uint32_t length,
                                          uint32_t iod, uint8_t* gateway);
/* The route's hardware state; *found says whether the route exists.  Takes the reader lock. */
MORVA_API int morva_is_route_in_hw(uint32_t table_id, const uint8_t* addr, uint32_t length,
                                   uint32_t* found);

/* Path accessors.  `ctx` of morva_nh_get_tag must be non-null and is not read. */
MORVA_API int morva_nh_get_tag(const void* ctx, const morva_nh* nh, uint32_t* tag);
MORVA_API void* morva_nh_nhlfe_get(const morva_nh* nh);
MORVA_API int32_t morva_get_nh_tableid(const morva_nh* nh);
MORVA_API int morva_is_discard_hop(const morva_nh* nh);

/* Name of a route type; "unknown" above 29. */
MORVA_API const char* morva_route_type2str(uint32_t route_type);

/* 1 when the table holds, from addr/length on, a route with a best path (on the multicast list
 * when `multicast` is set and the route has multicast best paths, else on the unicast list); with
 * skip_discard set, routes whose best paths are all discard paths do not count.  Takes the reader
 * lock for the whole walk. */
MORVA_API int morva_more_specific(uint32_t table_id, const uint8_t* addr, uint32_t length,
                                  int multicast, int skip_discard);
MORVA_API int morva_unicast_more_specific(uint32_t table_id, const uint8_t* addr, uint32_t length,
                                          int skip_discard);
MORVA_API int morva_multicast_more_specific(uint32_t table_id, const uint8_t* addr, uint32_t length,
                                            int skip_discard);

/* ============================================================================================
 * Next-hop resolution, load share, multicast path, next-hop walks
 * ========================================================================================== */

/* @@section paths */

/* One path of a route expanded for forwarding, as the RIB-common helpers fill it: `nh` is the
 * path, `via` the resolution through which it is reached (the current resolution of a recursive
 * path, the IPv4 RIB's answer for an IPv4 next hop), 0 when the path's own nh_info carries the
 * gateway and interface.  Both are 32-bit addresses below 4 GiB. */
typedef struct morva_resolved {
  morva_link nh;
  uint32_t position; /* the path's place in the list it came from */
  morva_link via;
} morva_resolved;
MORVA_ASSERT_OFFSET(morva_resolved, nh, 0);
MORVA_ASSERT_OFFSET(morva_resolved, position, 4);
MORVA_ASSERT_OFFSET(morva_resolved, via, 8);
MORVA_ASSERT_SIZE(morva_resolved, 12);

/* The key the forwarding plane's load-share hash reads for one flow. */
#define MORVA_FLOW_KEY_KIND 2
typedef struct morva_flow_key {
  uint32_t key_kind; /* MORVA_FLOW_KEY_KIND */
  uint8_t flow_src[MORVA_IPV6_LEN];
  uint8_t flow_dst[MORVA_IPV6_LEN];
  uint16_t flow_word_b;
  uint16_t flow_word_a;
} morva_flow_key;
MORVA_ASSERT_OFFSET(morva_flow_key, key_kind, 0);
MORVA_ASSERT_OFFSET(morva_flow_key, flow_src, 4);
MORVA_ASSERT_OFFSET(morva_flow_key, flow_dst, 20);
MORVA_ASSERT_OFFSET(morva_flow_key, flow_word_b, 36);
MORVA_ASSERT_OFFSET(morva_flow_key, flow_word_a, 38);
MORVA_ASSERT_SIZE(morva_flow_key, 40);

/* What flow export learns about a flow's path; each part is written only when the path has it. */
typedef struct morva_netflow_info {
  uint8_t rnh_addr[MORVA_IPV6_LEN]; /* the chosen path's recursive next hop */
  uint32_t netflow_word1;
  uint32_t netflow_word2;
} morva_netflow_info;
MORVA_ASSERT_OFFSET(morva_netflow_info, netflow_word1, 16);
MORVA_ASSERT_OFFSET(morva_netflow_info, netflow_word2, 20);
MORVA_ASSERT_SIZE(morva_netflow_info, 24);

/* One attribute row of morva_get_bl_internal: the length, then that many value bytes. */
#define MORVA_BL_ROW_SIZE 256
typedef struct morva_bl_row {
  uint8_t length;
  uint8_t value[MORVA_BL_ROW_SIZE - 1];
} morva_bl_row;
MORVA_ASSERT_SIZE(morva_bl_row, MORVA_BL_ROW_SIZE);

/* The caller's argument of the resolution: an address and the length that bounds the lookup. */
typedef struct morva_prefix_arg {
  uint8_t addr[MORVA_IPV6_LEN];
  uint8_t length;
} morva_prefix_arg;
MORVA_ASSERT_OFFSET(morva_prefix_arg, length, 16);
MORVA_ASSERT_SIZE(morva_prefix_arg, 17);

/* How prefix->addr is reached in the table: the interface, the gateway and the table of the
 * final next hop, from the first non-discard path of its best unicast route.  Link-local
 * addresses and routes with an IPv4 best next hop are never resolved.  Outputs may be null and
 * are written only on success.  Takes the reader lock. */
MORVA_API int morva_resolve_next_hop(uint32_t table_id, const morva_prefix_arg* prefix,
                                     uint32_t* iod_out, uint8_t* gateway_out, uint32_t* table_out);

/* XOR of the first two bytes of a with the first two bytes of b. */
MORVA_API int morva_hash(const uint8_t* a, const uint8_t* b);

/* The path the forwarding plane gives the flow src -> dst: the best unicast route of dst, its
 * expanded paths, and with two or more of them the load-share hash's choice.  Takes no lock: the
 * caller holds the IPv4 RIB's lock and then the reader lock while it uses the results.
 * route_out, nh_out and via_out are required. */
MORVA_API int morva_get_loadshare_nh(uint32_t table_id, const uint8_t* dst, const uint8_t* src,
                                     uint16_t flow_word_a, uint16_t flow_word_b,
                                     morva_rte** route_out, const uint8_t** match_out,
                                     uint8_t* match_len_out, morva_nh** nh_out,
                                     morva_resolution** via_out, uint32_t hash_arg);
/* Gateway, interface and route properties of the flow's path; every output may be null.  Takes
 * the IPv4 RIB's lock, then the reader lock, and releases them in reverse. */
MORVA_API int morva_get_path(uint32_t table_id, const uint8_t* dst, const uint8_t* src,
                             uint16_t flow_word_a, uint16_t flow_word_b, uint8_t* gateway_out,
                             uint32_t* iod_out, uint32_t* is_local_out, uint32_t* is_attached_out,
                             uint32_t* is_default_out, uint32_t hash_arg);
/* The flow's path's recursive next hop and flow-export words, as morva_get_path locks. */
MORVA_API int morva_get_bgp_netflow_info(uint32_t table_id, const uint8_t* dst, const uint8_t* src,
                                         uint16_t flow_word_a, uint16_t flow_word_b,
                                         morva_netflow_info* info_out, uint32_t hash_arg);

/* Reverse path of a multicast source: neighbour, interface and the chosen path's attributes.
 * gateway_out and iod_out are required and zeroed first; the others may be null.  take_last
 * nonzero always picks the last expanded path instead of hashing over (group, source). */
MORVA_API int morva_get_mpath(uint32_t table_id, const uint8_t* src, const uint8_t* grp,
                              uint8_t* gateway_out, uint32_t* iod_out, uint32_t* rpf_attr_out,
                              uint32_t* distance_out, uint32_t* metric_out, uint8_t* route_type_out,
                              int take_last, uint32_t hash_arg);
/* The attribute blocks of the source's route, one row each, after an empty row 0 when the route
 * also has a best path without one.  At most row_capacity rows are written into `rows` (may be
 * null); *row_count_out counts every row, written or not.  On a failed lookup text_buf (at least
 * 255 bytes) receives the reason.  The caller holds the reader lock.  lookup_rec's 32-bit word at
 * byte 16 is the table id. */
MORVA_API int morva_get_bl_internal(const void* lookup_rec, const uint8_t* src,
                                    uint32_t* row_count_out, morva_bl_row* rows,
                                    uint32_t row_capacity, char* text_buf);

/* Walks over one route's paths, one path per call, with the caller's cursor (null to start).
 * The caller holds the reader lock for the whole walk.  1 when a path was delivered. */

/* The route's best paths (multicast list when `multicast` is set on the first call); `remaining`
 * is the caller's count byte, loaded on the first call. */
MORVA_API int morva_get_each_nh_data(const morva_rte* route, morva_nh** cursor,
                                     uint8_t* gateway_out, uint32_t* iod_out, uint32_t* attr_out,
                                     uint8_t* distance_out, uint32_t* metric_out,
                                     uint32_t* flag0200_out, uint8_t* remaining,
                                     morva_pib** pib_out, int multicast);
/* Every path of the route that belongs to the client, on the list the client uses. */
MORVA_API int morva_get_each_nh_data_for_pib_v2(
    const morva_pib* pib, const morva_rte* route, morva_nh** cursor, uint8_t* gateway_out,
    int32_t* nh_table_id_out, uint32_t* iod_out, uint16_t* flags_out, void** nhlfe_out,
    uint32_t* attr_out, uint8_t* distance_out, uint32_t* metric_out, uint8_t* rnh_out,
    uint8_t* rnh_len_out, uint32_t* flag0200_out, uint8_t* recursive_byte_out);
MORVA_API int morva_get_each_nh_data_for_pib(const morva_pib* pib, const morva_rte* route,
                                             morva_nh** cursor, uint8_t* gateway_out,
                                             int32_t* nh_table_id_out, uint32_t* iod_out,
                                             uint16_t* flags_out, void** nhlfe_out,
                                             uint32_t* attr_out, uint8_t* distance_out,
                                             uint32_t* metric_out, uint8_t* rnh_out,
                                             uint8_t* rnh_len_out, uint32_t* flag0200_out);
MORVA_API int morva_get_nh_data_link_bw(const morva_pib* pib, const morva_rte* route,
                                        morva_nh** cursor, uint32_t* link_bw_out);

/* ============================================================================================
 * Redistribution, owner and type checks
 * ========================================================================================== */

/* @@section redistribution */

/* What a redistributing client learns about the path it may take.  The library writes only the
 * named fields; the gaps keep what the caller put there. */
#define MORVA_EXTCOM_MAX 54
#define MORVA_RDINFO_MAX 8
typedef struct morva_redist_info {
  uint32_t table_id;
  uint8_t prefix[MORVA_IPV6_LEN];
  uint8_t prefix_len;
  uint8_t route_type;
  uint8_t distance;
  uint8_t path_flag15; /* 1 when the path has MORVA_NH_FLAG_REPORTED */
  uint32_t owner;      /* the owner's PIB address */
  uint32_t owner_type;
  uint8_t client_byte; /* the owner's byte for the asking client */
  uint8_t extcom_len;
  uint8_t reserved_34[2];
  uint32_t nh_attr;
  uint32_t tag;
  uint32_t metric;
  uint8_t extcom[MORVA_EXTCOM_MAX];
  uint8_t reserved_102[7];
  uint8_t rdinfo_len;
  uint8_t rdinfo[MORVA_RDINFO_MAX];
  uint8_t reserved_118[2];
} morva_redist_info;
MORVA_ASSERT_OFFSET(morva_redist_info, table_id, 0);
MORVA_ASSERT_OFFSET(morva_redist_info, prefix, 4);
MORVA_ASSERT_OFFSET(morva_redist_info, prefix_len, 20);
MORVA_ASSERT_OFFSET(morva_redist_info, route_type, 21);
MORVA_ASSERT_OFFSET(morva_redist_info, distance, 22);
MORVA_ASSERT_OFFSET(morva_redist_info, path_flag15, 23);
MORVA_ASSERT_OFFSET(morva_redist_info, owner, 24);
MORVA_ASSERT_OFFSET(morva_redist_info, owner_type, 28);
MORVA_ASSERT_OFFSET(morva_redist_info, client_byte, 32);
MORVA_ASSERT_OFFSET(morva_redist_info, extcom_len, 33);
MORVA_ASSERT_OFFSET(morva_redist_info, nh_attr, 36);
MORVA_ASSERT_OFFSET(morva_redist_info, tag, 40);
MORVA_ASSERT_OFFSET(morva_redist_info, metric, 44);
MORVA_ASSERT_OFFSET(morva_redist_info, extcom, 48);
MORVA_ASSERT_OFFSET(morva_redist_info, rdinfo_len, 109);
MORVA_ASSERT_OFFSET(morva_redist_info, rdinfo, 110);
MORVA_ASSERT_SIZE(morva_redist_info, 120);

/* May `client` redistribute addr/length, and with which attributes?  1 with *flags_out 0 when a
 * best path of an owner whose mask admits the client was found (record filled when given), 1
 * with *flags_out MORVA_NH_FLAG_HELD when only held paths were, else 0.  Takes the reader lock. */
MORVA_API int morva_do_redist_route(const morva_pib* client, uint32_t table_id, const uint8_t* addr,
                                    uint32_t length, morva_redist_info* info, uint32_t* flags_out);

/* Copies the name of the path's owner into `name`; takes the reader lock. */
MORVA_API int morva_get_nh_owner(const morva_rte* route, const morva_nh* nh,
                                 char name[MORVA_NAME_LEN]);
/* 1 when the owner of the first unicast path of addr/length's route has a name beginning with
 * `name`. */
MORVA_API int morva_match_route_owner(uint32_t table_id, const uint8_t* addr, uint32_t length,
                                      const char* name);
/* 1 when the route has a path, best or not, whose owner has `client_type` (record filled when
 * given), or only held ones (*flags_out MORVA_NH_FLAG_HELD).  table_id, addr and length only go
 * into the record. */
MORVA_API int morva_is_route_route_type(const morva_rte* route, uint32_t table_id,
                                        const uint8_t* addr, uint32_t length,
                                        morva_redist_info* info, uint32_t client_type,
                                        uint32_t* flags_out);
/* morva_is_route_route_type; `unused` is accepted for callers of the older form. */
MORVA_API int morva_check_route_client_type(const morva_rte* route, uint32_t table_id,
                                            const uint8_t* addr, uint32_t length,
                                            morva_redist_info* info, uint32_t client_type,
                                            uint32_t* flags_out, uint32_t unused);

/* Where the client stands on addr/length's route, on the list it uses. */
#define MORVA_PIB_ROUTE_NOT_ASKED 0 /* null or unknown client, or not initialised */
#define MORVA_PIB_ROUTE_NO_BEST 1   /* no route, or no best path on the client's list */
#define MORVA_PIB_ROUTE_NOT_OWNER 2 /* best paths, none of the client's */
#define MORVA_PIB_ROUTE_NOT_BEST 3  /* the client's first path is not a best path */
#define MORVA_PIB_ROUTE_BEST 4      /* the client's first path is a best path */
MORVA_API int morva_check_route_for_pib(const morva_pib* client, uint32_t table_id,
                                        const uint8_t* addr, uint32_t length);
/* The same without lock or range check: the caller holds the lock and vouches for the client. */
MORVA_API int morva_check_route_for_pib_inline(const morva_pib* client, uint32_t table_id,
                                               const uint8_t* addr, uint32_t length);
/* 1 when one of the client's paths on the route (best or not) has next hop `nh_addr`: the
 * recursive next hop as given, or the gateway of a direct path. */
MORVA_API int morva_does_pib_next_hop_exist(const morva_pib* client, uint32_t table_id,
                                            const uint8_t* addr, uint32_t length,
                                            const uint8_t* nh_addr);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MORVA_MORVA_H */
