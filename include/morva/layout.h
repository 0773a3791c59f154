/*
 * The shared RIB as both sides see it: every record that the RIB server writes into the shared
 * segments and the library reads in place.  Each record is a plain struct whose offsets are
 * pinned below; the bytes named reserved_* belong to the server's own bookkeeping.
 *
 * Every link is an absolute 32-bit address.  The shared-memory manager maps each segment at the
 * same fixed address below 4 GiB in every process, so a link is followed without translation;
 * morva_link_ptr() and morva_ptr_link() are the only conversions between links and pointers.
 *
 * Two 64-bit values (a PIB's sender endpoint id and a NIB's redistribution mask) are stored as two
 * 32-bit words, high word first; read and write them through the accessors below.
 *
 * This header compiles as C11 and as C++.
 */
#ifndef MORVA_LAYOUT_H
#define MORVA_LAYOUT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
#define MORVA_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define MORVA_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define MORVA_ASSERT_OFFSET(type, field, off) \
  MORVA_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " must sit at " #off)
#define MORVA_ASSERT_SIZE(type, size) \
  MORVA_STATIC_ASSERT(sizeof(type) == (size), #type " must be " #size " bytes")

#ifdef __cplusplus
extern "C" {
#endif

/* A 32-bit link into a fixed-address segment; 0 is the null link. */
typedef uint32_t morva_link;

static inline void* morva_link_ptr(morva_link link) {
  return (void*)(uintptr_t)link;
}

static inline morva_link morva_ptr_link(const void* ptr) {
  return (morva_link)(uintptr_t)ptr;
}

/* Lengths and limits the records are built around. */
#define MORVA_NAME_LEN 33 /* client and table names: 32 characters and a NUL */
#define MORVA_PIB_SIZE 536
#define MORVA_RTE_SIZE 28
#define MORVA_MAX_CLIENTS 32
#define MORVA_IPV6_LEN 16

/* Segment names, as the server creates them and start-up attaches them. */
#define MORVA_SHM_MAIN_NAME "/rsw/shm/morva"
#define MORVA_SHM_NOTIFY_NAME "/rsw/shm/morva-notify"
#define MORVA_SHM_PIB_NAME "/rsw/shm/morva-pib"

/* ---------------------------------------------------------------------------------------------
 * Root blocks
 * ------------------------------------------------------------------------------------------- */

/* A replicated AVL tree's head node; its contents belong to the platform's tree. */
typedef struct morva_ravl_head {
  uint32_t words[8];
} morva_ravl_head;
MORVA_ASSERT_SIZE(morva_ravl_head, 32);

/* Root block of the main segment "/rsw/shm/morva". */
typedef struct morva_shm_root {
  uint32_t reserved_0;
  morva_ravl_head tib_tree_head; /* TIBs ordered by table id */
  uint8_t ls_mode;               /* load-share hash mode */
  uint8_t reserved_37[3];
  uint32_t ls_param; /* load-share hash parameter */
  uint32_t reserved_44[5];
} morva_shm_root;
MORVA_ASSERT_OFFSET(morva_shm_root, tib_tree_head, 4);
MORVA_ASSERT_OFFSET(morva_shm_root, ls_mode, 36);
MORVA_ASSERT_OFFSET(morva_shm_root, ls_param, 40);
MORVA_ASSERT_SIZE(morva_shm_root, 64);

/* Root block of the PIB segment "/rsw/shm/morva-pib"; morva_api holds its address. */
typedef struct morva_pib_root {
  morva_link first_pib; /* the `next` field of the first PIB (the PIB starts 8 bytes earlier) */
  morva_link counters;  /* the server's morva_server_counters, or 0 */
  uint32_t reserved_8[14];
} morva_pib_root;
MORVA_ASSERT_OFFSET(morva_pib_root, first_pib, 0);
MORVA_ASSERT_OFFSET(morva_pib_root, counters, 4);
MORVA_ASSERT_SIZE(morva_pib_root, 64);

/* ---------------------------------------------------------------------------------------------
 * Counters the server keeps in shared memory: per client in its PIB, for the whole server in a
 * record of the PIB segment that the PIB root links.  Only the server writes them, each word
 * whole (aligned 64-bit stores), so a reader under the reader lock sees every word either before
 * or after an update.  They only grow, except the gauges (routes, RNH entries, clients, sizes).
 * ------------------------------------------------------------------------------------------- */

/* Request families counted per client, in morva_client_counters.requests. */
#define MORVA_COUNT_ROUTE_BATCH 0   /* add or delete routes */
#define MORVA_COUNT_RNH_BATCH 1     /* add or delete RNHs */
#define MORVA_COUNT_DELETE_ALL 2    /* all routes, all RNHs */
#define MORVA_COUNT_MODIFY 3        /* modify routes */
#define MORVA_COUNT_NOTIFY 4        /* notification request or withdrawal */
#define MORVA_COUNT_NOTIFY_ACK 5    /* acknowledgements */
#define MORVA_COUNT_CLIENT_STATE 6  /* convergence, stale time */
#define MORVA_COUNT_AGED_INTERVAL 7 /* aged-route interval */
#define MORVA_COUNT_FAMILIES 8

/* Why the server refused a record, in morva_client_counters.refused_by. */
#define MORVA_REFUSED_BAD_RECORD 0 /* the record failed its checks (lengths, types, flags) */
#define MORVA_REFUSED_NO_ROOM 1    /* the RIB had no room: its window or filesystem is full */
#define MORVA_REFUSED_NO_TABLE 2   /* its table does not exist or cannot be created */
#define MORVA_REFUSED_NEXT_HOP 3   /* its recursive next hop could not be tracked */
#define MORVA_REFUSED_NO_ROUTE 4   /* a modification of a route the client does not have */
#define MORVA_REFUSED_REASONS 5

/* A refusal reason as logs and tools name it. */
static inline const char* morva_refused_reason_name(uint32_t reason) {
  switch (reason) {
    case MORVA_REFUSED_BAD_RECORD:
      return "bad record";
    case MORVA_REFUSED_NO_ROOM:
      return "no room in the RIB";
    case MORVA_REFUSED_NO_TABLE:
      return "no such table";
    case MORVA_REFUSED_NEXT_HOP:
      return "next hop not tracked";
    case MORVA_REFUSED_NO_ROUTE:
      return "no such route";
    default:
      return "other";
  }
}

typedef struct morva_client_counters {
  uint64_t requests[MORVA_COUNT_FAMILIES]; /* requests the server took from this client */
  uint64_t records;                        /* batch records the server has finished with */
  uint64_t refused;                        /* of those, refused */
  uint64_t refused_by[MORVA_REFUSED_REASONS];
  uint64_t reserved_120;
  uint32_t routes;      /* routes the client has paths on now */
  uint32_t rnh_entries; /* next hops the client tracks now */
  uint32_t last_refused; /* MORVA_REFUSED_* of the latest refusal, when refused is nonzero */
  uint32_t reserved_140;
} morva_client_counters;
MORVA_ASSERT_OFFSET(morva_client_counters, records, 64);
MORVA_ASSERT_OFFSET(morva_client_counters, refused, 72);
MORVA_ASSERT_OFFSET(morva_client_counters, refused_by, 80);
MORVA_ASSERT_OFFSET(morva_client_counters, routes, 128);
MORVA_ASSERT_OFFSET(morva_client_counters, rnh_entries, 132);
MORVA_ASSERT_OFFSET(morva_client_counters, last_refused, 136);
MORVA_ASSERT_SIZE(morva_client_counters, 144);

/* The segments counted in morva_server_counters.segments. */
#define MORVA_SEGMENT_MAIN 0
#define MORVA_SEGMENT_NOTIFY 1
#define MORVA_SEGMENT_PIB 2
#define MORVA_SEGMENTS 3

typedef struct morva_segment_counters {
  uint64_t mapped;   /* bytes mapped now */
  uint64_t capacity; /* bytes the segment may grow to */
  uint64_t in_use;   /* bytes of records in it */
} morva_segment_counters;
MORVA_ASSERT_SIZE(morva_segment_counters, 24);

typedef struct morva_server_counters {
  uint64_t received;            /* whole messages read */
  uint64_t accepted;            /* of those, passed every check */
  uint64_t refused;             /* of those, failed a check */
  uint64_t dropped_connections; /* closed for a peer's fault */
  uint64_t messages_dropped;    /* to clients whose send queue was full */
  uint64_t records_refused;     /* batch records of accepted requests the RIB did not take */
  uint64_t write_holds;         /* holds of the write lock */
  uint64_t write_waits;         /* of those, that had to wait for readers */
  uint64_t write_wait_ns_max;   /* the longest such wait */
  uint64_t write_hold_ns_max;   /* the longest hold */
  morva_segment_counters segments[MORVA_SEGMENTS];
  uint32_t clients;     /* registered now */
  uint32_t connections; /* open now */
  uint32_t reserved_160[8];
} morva_server_counters;
MORVA_ASSERT_OFFSET(morva_server_counters, records_refused, 40);
MORVA_ASSERT_OFFSET(morva_server_counters, write_hold_ns_max, 72);
MORVA_ASSERT_OFFSET(morva_server_counters, segments, 80);
MORVA_ASSERT_OFFSET(morva_server_counters, clients, 152);
MORVA_ASSERT_OFFSET(morva_server_counters, connections, 156);
MORVA_ASSERT_SIZE(morva_server_counters, 192);

/* ---------------------------------------------------------------------------------------------
 * Clients: one PIB per registered client, one NIB per client and table
 * ------------------------------------------------------------------------------------------- */

#define MORVA_PIB_FLAG_MULTICAST 0x1u /* the client's paths are on the routes' mpaths lists */
#define MORVA_PIB_NEXT_OFFSET 8       /* list links point at `next`, 8 bytes into the PIB */

typedef struct morva_pib {
  uint32_t reserved_0[2];
  morva_link next; /* the `next` field of the following PIB, or 0 */
  uint8_t reserved_12[164];
  uint32_t sender_epid_words[2]; /* endpoint id of the registering process, high word first */
  uint32_t flags;
  uint32_t reserved_188;
  uint8_t client_index; /* 1..32 */
  uint8_t reserved_193;
  char name[MORVA_NAME_LEN];
  uint8_t reserved_227[5];
  morva_client_counters counters; /* what the server has done for this client */
  uint8_t reserved_376[112];
  morva_ravl_head nib_tree; /* the client's NIBs ordered by table id */
  uint32_t client_type;
  uint8_t reserved_524[12];
} morva_pib;
MORVA_ASSERT_OFFSET(morva_pib, next, 8);
MORVA_ASSERT_OFFSET(morva_pib, sender_epid_words, 176);
MORVA_ASSERT_OFFSET(morva_pib, flags, 184);
MORVA_ASSERT_OFFSET(morva_pib, client_index, 192);
MORVA_ASSERT_OFFSET(morva_pib, name, 194);
MORVA_ASSERT_OFFSET(morva_pib, counters, 232);
MORVA_ASSERT_OFFSET(morva_pib, nib_tree, 488);
MORVA_ASSERT_OFFSET(morva_pib, client_type, 520);
MORVA_ASSERT_SIZE(morva_pib, MORVA_PIB_SIZE);

/* The PIB whose `next` field a list link points at. */
static inline morva_pib* morva_pib_from_next_link(morva_link next_link) {
  return next_link ? (morva_pib*)morva_link_ptr(next_link - MORVA_PIB_NEXT_OFFSET) : NULL;
}

static inline morva_link morva_pib_next_link(const morva_pib* pib) {
  return morva_ptr_link(pib) + MORVA_PIB_NEXT_OFFSET;
}

static inline uint64_t morva_pib_sender_epid(const morva_pib* pib) {
  return ((uint64_t)pib->sender_epid_words[0] << 32) | pib->sender_epid_words[1];
}

static inline void morva_pib_set_sender_epid(morva_pib* pib, uint64_t epid) {
  pib->sender_epid_words[0] = (uint32_t)(epid >> 32);
  pib->sender_epid_words[1] = (uint32_t)epid;
}

#define MORVA_NIB_FLAG_MULTICAST 0x1u /* contributions are on the routes' mclients lists */
#define MORVA_NIB_FLAG_CONVERGED 0x2u /* the client signalled convergence in this table */

typedef struct morva_nib {
  uint32_t table_id; /* the key the NIB tree compares */
  uint8_t reserved_4[28];
  morva_link pib; /* the owning client */
  uint32_t reserved_36;
  uint32_t redist_mask_words[2]; /* bit i-1: client index i may redistribute; high word first */
  uint8_t reserved_48[24];
  uint8_t client_bytes[MORVA_MAX_CLIENTS]; /* index i at client_bytes[i - 1] */
  uint32_t reserved_104;
  uint32_t flags;
} morva_nib;
MORVA_ASSERT_OFFSET(morva_nib, table_id, 0);
MORVA_ASSERT_OFFSET(morva_nib, pib, 32);
MORVA_ASSERT_OFFSET(morva_nib, redist_mask_words, 40);
MORVA_ASSERT_OFFSET(morva_nib, client_bytes, 72);
MORVA_ASSERT_OFFSET(morva_nib, flags, 108);
MORVA_ASSERT_SIZE(morva_nib, 112);

static inline uint64_t morva_nib_redist_mask(const morva_nib* nib) {
  return ((uint64_t)nib->redist_mask_words[0] << 32) | nib->redist_mask_words[1];
}

static inline void morva_nib_set_redist_mask(morva_nib* nib, uint64_t mask) {
  nib->redist_mask_words[0] = (uint32_t)(mask >> 32);
  nib->redist_mask_words[1] = (uint32_t)mask;
}

/* ---------------------------------------------------------------------------------------------
 * Tables
 * ------------------------------------------------------------------------------------------- */

typedef struct morva_tib {
  uint32_t table_id; /* the key the TIB tree compares */
  uint32_t state;    /* the server's life-cycle state, named by u6tib_state2str */
  uint32_t route_count;
  uint8_t reserved_12[44];
  morva_link route_tree; /* the table's Patricia tree, or 0 */
  uint8_t reserved_60[246];
  char table_name[MORVA_NAME_LEN];
  char vrf_name[MORVA_NAME_LEN];
} morva_tib;
MORVA_ASSERT_OFFSET(morva_tib, table_id, 0);
MORVA_ASSERT_OFFSET(morva_tib, route_tree, 56);
MORVA_ASSERT_OFFSET(morva_tib, table_name, 306);
MORVA_ASSERT_OFFSET(morva_tib, vrf_name, 339);
MORVA_ASSERT_SIZE(morva_tib, 372);

/* ---------------------------------------------------------------------------------------------
 * Route-tree leaves.  The node belongs to the platform's Patricia tree; these are the fields the
 * library reads in it.  The key sits at an odd offset, so it is read through the accessors.
 * ------------------------------------------------------------------------------------------- */

#define MORVA_LEAF_ROUTE_OFFSET 12
#define MORVA_LEAF_LEN_OFFSET 16
#define MORVA_LEAF_KEY_OFFSET 19

static inline morva_link morva_leaf_route(const void* leaf) {
  morva_link route;
  memcpy(&route, (const uint8_t*)leaf + MORVA_LEAF_ROUTE_OFFSET, sizeof route);
  return route;
}

static inline uint16_t morva_leaf_len(const void* leaf) {
  uint16_t len;
  memcpy(&len, (const uint8_t*)leaf + MORVA_LEAF_LEN_OFFSET, sizeof len);
  return len;
}

static inline const uint8_t* morva_leaf_key(const void* leaf) {
  return (const uint8_t*)leaf + MORVA_LEAF_KEY_OFFSET;
}

/* ---------------------------------------------------------------------------------------------
 * Routes, contributions and paths
 * ------------------------------------------------------------------------------------------- */

#define MORVA_RTE_FLAG_CONVERGED 0x01u
#define MORVA_RTE_FLAG_AGED 0x02u

typedef struct morva_rte {
  uint32_t reserved_0;
  morva_link paths;  /* unicast path list, best paths first */
  morva_link mpaths; /* multicast path list, best paths first */
  uint8_t best_count;
  uint8_t mbest_count;
  uint8_t in_hw;
  uint8_t reserved_15;
  morva_link clients;  /* unicast-side contributions */
  morva_link mclients; /* multicast-side contributions */
  uint8_t flags;
  uint8_t reserved_25[3];
} morva_rte;
MORVA_ASSERT_OFFSET(morva_rte, paths, 4);
MORVA_ASSERT_OFFSET(morva_rte, mpaths, 8);
MORVA_ASSERT_OFFSET(morva_rte, best_count, 12);
MORVA_ASSERT_OFFSET(morva_rte, mbest_count, 13);
MORVA_ASSERT_OFFSET(morva_rte, in_hw, 14);
MORVA_ASSERT_OFFSET(morva_rte, clients, 16);
MORVA_ASSERT_OFFSET(morva_rte, mclients, 20);
MORVA_ASSERT_OFFSET(morva_rte, flags, 24);
MORVA_ASSERT_SIZE(morva_rte, MORVA_RTE_SIZE);

#define MORVA_ATTR_FLAG_EXTCOM 0x01u
#define MORVA_ATTR_FLAG_RDINFO 0x04u

/* One client's contribution to one route. */
typedef struct morva_rte_nib {
  morva_link next;
  morva_link nib;     /* the contributing client's NIB for the route's table */
  morva_link nh_list; /* the client's first path; more follow through client_next */
  uint8_t attr_flags;
  uint8_t reserved_13[7];
  morva_link attrs; /* morva_rte_attr, or 0 */
} morva_rte_nib;
MORVA_ASSERT_OFFSET(morva_rte_nib, next, 0);
MORVA_ASSERT_OFFSET(morva_rte_nib, nib, 4);
MORVA_ASSERT_OFFSET(morva_rte_nib, nh_list, 8);
MORVA_ASSERT_OFFSET(morva_rte_nib, attr_flags, 12);
MORVA_ASSERT_OFFSET(morva_rte_nib, attrs, 20);
MORVA_ASSERT_SIZE(morva_rte_nib, 24);

typedef struct morva_rte_attr {
  morva_link extcom; /* extended-community TLV */
  uint32_t reserved_4;
  morva_link rdinfo; /* rdinfo TLV */
  uint32_t reserved_12;
} morva_rte_attr;
MORVA_ASSERT_OFFSET(morva_rte_attr, extcom, 0);
MORVA_ASSERT_OFFSET(morva_rte_attr, rdinfo, 8);
MORVA_ASSERT_SIZE(morva_rte_attr, 16);

/* Type-length-value attribute: extended communities, rdinfo, a path's ext_attr.  A record is
 * 2 + length bytes, never sizeof(morva_tlv): the value is declared with one element because ISO
 * C++ has no flexible array member and the header must compile as both languages. */
typedef struct morva_tlv {
  uint8_t type;
  uint8_t length; /* number of value bytes */
  uint8_t value[1];
} morva_tlv;
MORVA_ASSERT_OFFSET(morva_tlv, length, 1);
MORVA_ASSERT_OFFSET(morva_tlv, value, 2);

/* Path flags. */
#define MORVA_NH_FLAG_TABLE 0x0002u
#define MORVA_NH_FLAG_ATTACHED 0x0004u
#define MORVA_NH_FLAG_LOCAL 0x0008u
#define MORVA_NH_FLAG_DIRECT 0x0010u
#define MORVA_NH_FLAG_STEPPED_OVER 0x0020u
#define MORVA_NH_FLAG_WILDCARD 0x0040u
#define MORVA_NH_FLAG_HELD 0x0200u
#define MORVA_NH_FLAG_COND 0x0800u
#define MORVA_NH_FLAG_NO_SELECT 0x4000u
#define MORVA_NH_FLAG_REPORTED 0x8000u

#define MORVA_NH_EXT_FLAG_ATTR 0x08u /* ext_attr is present */

/* Route types the library names apart. */
#define MORVA_ROUTE_TYPE_STATIC 2
#define MORVA_ROUTE_TYPE_DISCARD 23
#define MORVA_ROUTE_TYPE_LISP_FIRST 26
#define MORVA_ROUTE_TYPE_LISP_LAST 28
#define MORVA_ROUTE_TYPE_COUNT 30

/* One path of a route. */
typedef struct morva_nh {
  uint32_t reserved_0[2];
  morva_link client_next; /* next path of the same contribution */
  morva_link nib;         /* the owner's NIB */
  morva_link next;        /* next path of the route's list */
  uint32_t reserved_20;
  morva_link nh_info;
  morva_link rnh; /* recursive next hop, or 0 for a direct path */
  uint32_t nh_attr;
  uint32_t reserved_36;
  uint32_t metric;
  uint32_t tag;
  uint32_t link_bw;
  uint32_t route_type;
  int32_t nh_table_id; /* non-negative: an IPv4 table, so an IPv4 next hop */
  uint8_t distance;
  uint8_t reserved_61;
  uint16_t flags;
  uint32_t reserved_64;
  morva_link nhlfe; /* record carrying the NHLFE 8 bytes into it */
  uint32_t netflow_type;
  uint32_t netflow_word1;
  uint32_t netflow_word2;
  uint32_t rpf_attr;
  uint32_t reserved_88[2];
  uint8_t ext_flags;
  uint8_t reserved_97[3];
  morva_link ext_attr; /* attribute TLV */
} morva_nh;
MORVA_ASSERT_OFFSET(morva_nh, client_next, 8);
MORVA_ASSERT_OFFSET(morva_nh, nib, 12);
MORVA_ASSERT_OFFSET(morva_nh, next, 16);
MORVA_ASSERT_OFFSET(morva_nh, nh_info, 24);
MORVA_ASSERT_OFFSET(morva_nh, rnh, 28);
MORVA_ASSERT_OFFSET(morva_nh, nh_attr, 32);
MORVA_ASSERT_OFFSET(morva_nh, metric, 40);
MORVA_ASSERT_OFFSET(morva_nh, tag, 44);
MORVA_ASSERT_OFFSET(morva_nh, link_bw, 48);
MORVA_ASSERT_OFFSET(morva_nh, route_type, 52);
MORVA_ASSERT_OFFSET(morva_nh, nh_table_id, 56);
MORVA_ASSERT_OFFSET(morva_nh, distance, 60);
MORVA_ASSERT_OFFSET(morva_nh, flags, 62);
MORVA_ASSERT_OFFSET(morva_nh, nhlfe, 68);
MORVA_ASSERT_OFFSET(morva_nh, netflow_type, 72);
MORVA_ASSERT_OFFSET(morva_nh, netflow_word1, 76);
MORVA_ASSERT_OFFSET(morva_nh, netflow_word2, 80);
MORVA_ASSERT_OFFSET(morva_nh, rpf_attr, 84);
MORVA_ASSERT_OFFSET(morva_nh, ext_flags, 96);
MORVA_ASSERT_OFFSET(morva_nh, ext_attr, 100);
MORVA_ASSERT_SIZE(morva_nh, 104);

/* What a path's nh_info points to: a gateway and interface for a direct path, the shared
 * recursive next-hop entry for a recursive one. */
typedef struct morva_nh_info {
  uint8_t reserved_0[24];
  union {
    uint8_t gateway[MORVA_IPV6_LEN];
    struct {
      morva_link rnh_entry;
      uint8_t recursive_byte;
      uint8_t reserved_29[11];
    } recursive;
  } u;
  uint32_t iod; /* interface ordinal of a direct path */
} morva_nh_info;
MORVA_ASSERT_OFFSET(morva_nh_info, u.gateway, 24);
MORVA_ASSERT_OFFSET(morva_nh_info, u.recursive.rnh_entry, 24);
MORVA_ASSERT_OFFSET(morva_nh_info, u.recursive.recursive_byte, 28);
MORVA_ASSERT_OFFSET(morva_nh_info, iod, 40);
MORVA_ASSERT_SIZE(morva_nh_info, 44);

/* A recursive path's next hop as the client gave it. */
typedef struct morva_rnh {
  uint8_t addr[MORVA_IPV6_LEN];
  uint8_t prefix_len;
  uint8_t reserved_17[7];
} morva_rnh;
MORVA_ASSERT_OFFSET(morva_rnh, prefix_len, 16);
MORVA_ASSERT_SIZE(morva_rnh, 24);

/* The shared entry of one recursive next hop in one table, with its current resolution. */
typedef struct morva_rnh_entry {
  uint8_t addr[MORVA_IPV6_LEN];
  uint32_t reserved_16;
  uint32_t table_id;
  uint8_t reserved_24[52];
  morva_link resolution; /* 0 while unresolved */
} morva_rnh_entry;
MORVA_ASSERT_OFFSET(morva_rnh_entry, table_id, 20);
MORVA_ASSERT_OFFSET(morva_rnh_entry, resolution, 76);
MORVA_ASSERT_SIZE(morva_rnh_entry, 80);

/* Current resolution of a recursive or IPv4 next hop. */
typedef struct morva_resolution {
  uint32_t reserved_0;
  uint8_t fwd_addr[MORVA_IPV6_LEN]; /* an IPv4 next hop's address is in the first 4 bytes */
  uint32_t iod;
} morva_resolution;
MORVA_ASSERT_OFFSET(morva_resolution, fwd_addr, 4);
MORVA_ASSERT_OFFSET(morva_resolution, iod, 20);
MORVA_ASSERT_SIZE(morva_resolution, 24);

/* The record a path's nhlfe points to; the NHLFE itself begins 8 bytes in. */
#define MORVA_NHLFE_OFFSET 8
typedef struct morva_nhlfe_rec {
  uint32_t reserved_0[2];
  uint8_t nhlfe[32];
} morva_nhlfe_rec;
MORVA_ASSERT_OFFSET(morva_nhlfe_rec, nhlfe, MORVA_NHLFE_OFFSET);
MORVA_ASSERT_SIZE(morva_nhlfe_rec, 40);

/* ---------------------------------------------------------------------------------------------
 * Requests: the messages a client sends to the RIB server.  Every message opens with
 * morva_msg_hdr; the server tells requests apart by `minor`.  All fields are in host byte order,
 * placed with natural alignment; every gap and every field a request leaves unset is zero.
 * ------------------------------------------------------------------------------------------- */

#define MORVA_REQ_MAJOR 38

/* Request types (`minor`). */
#define MORVA_REQ_REGISTER 1
#define MORVA_REQ_DEREGISTER 2
#define MORVA_REQ_ADD_ROUTES 3
#define MORVA_REQ_DELETE_ROUTES 4
#define MORVA_REQ_NOTIFY_ACK 8 /* acknowledgement, first kind */
#define MORVA_REQ_ADD_RNHS 9
#define MORVA_REQ_DELETE_RNHS 10
#define MORVA_REQ_DELETE_ALL_RNHS 11
#define MORVA_REQ_DELETE_ALL_ROUTES 12
#define MORVA_REQ_NOTIFY_ACK_OTHER 16 /* acknowledgement, second kind */
#define MORVA_REQ_NOTIFY 17
#define MORVA_REQ_DENOTIFY 18
#define MORVA_REQ_CONVERGENCE_NFY 23
#define MORVA_REQ_CONVERGED 24
#define MORVA_REQ_MODIFY_ROUTES 25
#define MORVA_REQ_CONVERGED_ALL 27
#define MORVA_REQ_STALE_TIME 28
#define MORVA_REQ_AGED_RT_INTERVAL 29

/* Sizes of the caller's records, which the library carries without looking inside. */
#define MORVA_ADD_ROUTE_REC_SIZE 136
#define MORVA_DELETE_ROUTE_REC_SIZE 52
#define MORVA_RNH_REC_SIZE 28

/* Route additions and deletions are split so that no message exceeds the ceiling (header
 * included); a full message carries (ceiling - 48) / record size whole records. */
#define MORVA_MSG_CEILING 972920u
#define MORVA_ADD_ROUTE_CHUNK 7153u
#define MORVA_DELETE_ROUTE_CHUNK 18709u

/* Registration limits. */
#define MORVA_REG_MAX_CLIENTS 10
#define MORVA_CLIENT_NAME_MAX 32 /* characters, without the NUL */
#define MORVA_CLIENT_TYPE_MAX 21

/* Notification kinds, the bits of morva_notify_req.kinds. */
#define MORVA_NOTIFY_BEST 0x1u
#define MORVA_NOTIFY_BACKUP 0x2u
#define MORVA_NOTIFY_AGED 0x4u
/* Client events: registrations, departures and convergence signals (morva_client_nfy_rec). */
#define MORVA_NOTIFY_CLIENTS 0x8u
/* A subscription option: route records say in their kind when the route is new or gone. */
#define MORVA_NOTIFY_LIFECYCLE 0x10u

/* The aged-route interval the server accepts, inclusive. */
#define MORVA_AGED_RT_INTERVAL_MIN 900
#define MORVA_AGED_RT_INTERVAL_MAX 108000

/* Opens every request. */
typedef struct morva_msg_hdr {
  uint16_t major;   /* MORVA_REQ_MAJOR */
  uint16_t minor;   /* request type */
  uint32_t pid;     /* sender's process id */
  uint32_t epid;    /* sender's endpoint id */
  uint8_t stamp[8]; /* monotonic clock when built; only 4-aligned, written by the platform clock */
} morva_msg_hdr;
MORVA_ASSERT_OFFSET(morva_msg_hdr, major, 0);
MORVA_ASSERT_OFFSET(morva_msg_hdr, minor, 2);
MORVA_ASSERT_OFFSET(morva_msg_hdr, pid, 4);
MORVA_ASSERT_OFFSET(morva_msg_hdr, epid, 8);
MORVA_ASSERT_OFFSET(morva_msg_hdr, stamp, 12);
MORVA_ASSERT_SIZE(morva_msg_hdr, 20);

/* Fixed part of every record batch (add/delete routes, add/delete RNHs, modify routes); the
 * records follow it in the same message.  A notification acknowledgement has the same shape. */
typedef struct morva_batch_hdr {
  morva_msg_hdr hdr;
  uint32_t client;   /* the client's PIB address */
  uint32_t buf_addr; /* low 32 bits of the caller's buffer address: one tag for the whole batch */
  uint32_t reserved_28;
  uint64_t sender_epid; /* the sender's endpoint id, widened */
  uint32_t count;       /* records in this message */
  uint32_t aux;         /* the caller's word, passed through */
} morva_batch_hdr;
MORVA_ASSERT_OFFSET(morva_batch_hdr, hdr, 0);
MORVA_ASSERT_OFFSET(morva_batch_hdr, client, 20);
MORVA_ASSERT_OFFSET(morva_batch_hdr, buf_addr, 24);
MORVA_ASSERT_OFFSET(morva_batch_hdr, reserved_28, 28);
MORVA_ASSERT_OFFSET(morva_batch_hdr, sender_epid, 32);
MORVA_ASSERT_OFFSET(morva_batch_hdr, count, 40);
MORVA_ASSERT_OFFSET(morva_batch_hdr, aux, 44);
MORVA_ASSERT_SIZE(morva_batch_hdr, 48);
#define MORVA_BATCH_HDR_SIZE 48u

/* One client of a register or deregister request. */
typedef struct morva_reg_rec {
  char name[MORVA_NAME_LEN]; /* NUL-terminated, zero after the terminator */
  uint8_t reserved_33[3];
  uint32_t opt_bit31; /* 1 when the caller's flags have 0x80000000 */
  uint32_t opt_bit29; /* 0x20000000 */
  uint32_t opt_bit28; /* 0x10000000 */
  uint32_t opt_bit27; /* 0x08000000 */
  uint32_t client_arg;
  uint32_t client_type;
} morva_reg_rec;
MORVA_ASSERT_OFFSET(morva_reg_rec, name, 0);
MORVA_ASSERT_OFFSET(morva_reg_rec, reserved_33, 33);
MORVA_ASSERT_OFFSET(morva_reg_rec, opt_bit31, 36);
MORVA_ASSERT_OFFSET(morva_reg_rec, opt_bit29, 40);
MORVA_ASSERT_OFFSET(morva_reg_rec, opt_bit28, 44);
MORVA_ASSERT_OFFSET(morva_reg_rec, opt_bit27, 48);
MORVA_ASSERT_OFFSET(morva_reg_rec, client_arg, 52);
MORVA_ASSERT_OFFSET(morva_reg_rec, client_type, 56);
MORVA_ASSERT_SIZE(morva_reg_rec, 60);

/* Fixed part of a register request (`minor` 1); num_clients records follow it. */
typedef struct morva_register_req {
  morva_msg_hdr hdr;
  uint32_t reserved_20;
  uint64_t sender_epid; /* the server copies it into each new PIB */
  uint8_t num_clients;  /* 0..MORVA_REG_MAX_CLIENTS */
  uint8_t reserved_33[7];
} morva_register_req;
MORVA_ASSERT_OFFSET(morva_register_req, hdr, 0);
MORVA_ASSERT_OFFSET(morva_register_req, reserved_20, 20);
MORVA_ASSERT_OFFSET(morva_register_req, sender_epid, 24);
MORVA_ASSERT_OFFSET(morva_register_req, num_clients, 32);
MORVA_ASSERT_OFFSET(morva_register_req, reserved_33, 33);
MORVA_ASSERT_SIZE(morva_register_req, 40);

/* Fixed part of a deregister request (`minor` 2); exactly one record follows it, with only its
 * name set, so the message is 100 bytes. */
typedef struct morva_deregister_req {
  morva_msg_hdr hdr;
  uint32_t reserved_20;
  uint64_t sender_epid;
  uint8_t reserved_32[8];
} morva_deregister_req;
MORVA_ASSERT_OFFSET(morva_deregister_req, hdr, 0);
MORVA_ASSERT_OFFSET(morva_deregister_req, reserved_20, 20);
MORVA_ASSERT_OFFSET(morva_deregister_req, sender_epid, 24);
MORVA_ASSERT_OFFSET(morva_deregister_req, reserved_32, 32);
MORVA_ASSERT_SIZE(morva_deregister_req, 40);
#define MORVA_DEREGISTER_MSG_SIZE 100u

/* Delete all RNHs (`minor` 11) or all routes (`minor` 12) of a client. */
typedef struct morva_delete_all_req {
  morva_msg_hdr hdr;
  uint32_t client;
  uint64_t sender_epid;
  uint32_t aux;
  uint32_t reserved_36;
} morva_delete_all_req;
MORVA_ASSERT_OFFSET(morva_delete_all_req, hdr, 0);
MORVA_ASSERT_OFFSET(morva_delete_all_req, client, 20);
MORVA_ASSERT_OFFSET(morva_delete_all_req, sender_epid, 24);
MORVA_ASSERT_OFFSET(morva_delete_all_req, aux, 32);
MORVA_ASSERT_OFFSET(morva_delete_all_req, reserved_36, 36);
MORVA_ASSERT_SIZE(morva_delete_all_req, 40);

/* Notification request (`minor` 17) or its withdrawal (`minor` 18; kinds and param zero). */
typedef struct morva_notify_req {
  morva_msg_hdr hdr;
  uint32_t client;
  uint32_t key; /* the server's; carried unchanged */
  uint32_t reserved_28;
  uint64_t sender_epid;
  uint8_t kinds;             /* MORVA_NOTIFY_* bits */
  char name[MORVA_NAME_LEN]; /* all zero when no name is given */
  uint8_t reserved_74[2];
  uint32_t param;
} morva_notify_req;
MORVA_ASSERT_OFFSET(morva_notify_req, hdr, 0);
MORVA_ASSERT_OFFSET(morva_notify_req, client, 20);
MORVA_ASSERT_OFFSET(morva_notify_req, key, 24);
MORVA_ASSERT_OFFSET(morva_notify_req, reserved_28, 28);
MORVA_ASSERT_OFFSET(morva_notify_req, sender_epid, 32);
MORVA_ASSERT_OFFSET(morva_notify_req, kinds, 40);
MORVA_ASSERT_OFFSET(morva_notify_req, name, 41);
MORVA_ASSERT_OFFSET(morva_notify_req, reserved_74, 74);
MORVA_ASSERT_OFFSET(morva_notify_req, param, 76);
MORVA_ASSERT_SIZE(morva_notify_req, 80);

/* A notification acknowledgement (`minor` 8 or 16) is a morva_batch_hdr: fresh header and
 * sender_epid, the rest handed back from the notification's block. */
typedef morva_batch_hdr morva_notify_ack;

/* Convergence (`minor` 23: tell me when `name` converges; 24: I converged in table_id;
 * 27: I converged in every table, table_id 0). */
typedef struct morva_convergence_req {
  morva_msg_hdr hdr;
  uint32_t table_id;
  char name[MORVA_NAME_LEN];
  uint8_t reserved_57[3];
  uint32_t client; /* the sending client */
  uint64_t sender_epid;
} morva_convergence_req;
MORVA_ASSERT_OFFSET(morva_convergence_req, hdr, 0);
MORVA_ASSERT_OFFSET(morva_convergence_req, table_id, 20);
MORVA_ASSERT_OFFSET(morva_convergence_req, name, 24);
MORVA_ASSERT_OFFSET(morva_convergence_req, reserved_57, 57);
MORVA_ASSERT_OFFSET(morva_convergence_req, client, 60);
MORVA_ASSERT_OFFSET(morva_convergence_req, sender_epid, 64);
MORVA_ASSERT_SIZE(morva_convergence_req, 72);

/* The sending client's stale time (`minor` 28). */
typedef struct morva_stale_time_req {
  morva_msg_hdr hdr;
  char name[MORVA_NAME_LEN]; /* the client's own name, from its PIB */
  uint8_t reserved_53[3];
  uint32_t client;
  uint32_t reserved_60;
  uint64_t sender_epid;
  uint32_t stale_time; /* nonzero */
  uint32_t reserved_76;
} morva_stale_time_req;
MORVA_ASSERT_OFFSET(morva_stale_time_req, hdr, 0);
MORVA_ASSERT_OFFSET(morva_stale_time_req, name, 20);
MORVA_ASSERT_OFFSET(morva_stale_time_req, reserved_53, 53);
MORVA_ASSERT_OFFSET(morva_stale_time_req, client, 56);
MORVA_ASSERT_OFFSET(morva_stale_time_req, reserved_60, 60);
MORVA_ASSERT_OFFSET(morva_stale_time_req, sender_epid, 64);
MORVA_ASSERT_OFFSET(morva_stale_time_req, stale_time, 72);
MORVA_ASSERT_OFFSET(morva_stale_time_req, reserved_76, 76);
MORVA_ASSERT_SIZE(morva_stale_time_req, 80);

/* The aged-route interval (`minor` 29).  It names no client: the client only picks the handle. */
typedef struct morva_aged_rt_interval_req {
  morva_msg_hdr hdr;
  int32_t interval; /* MORVA_AGED_RT_INTERVAL_MIN..MAX */
} morva_aged_rt_interval_req;
MORVA_ASSERT_OFFSET(morva_aged_rt_interval_req, hdr, 0);
MORVA_ASSERT_OFFSET(morva_aged_rt_interval_req, interval, 20);
MORVA_ASSERT_SIZE(morva_aged_rt_interval_req, 24);

/* ---------------------------------------------------------------------------------------------
 * AVL links.  TIBs and NIBs are the nodes of their trees: each carries its links inside bytes the
 * library never reads (a TIB's bytes 12..23, a NIB's bytes 4..15), at the offset the tree's head
 * was initialised with.
 * ------------------------------------------------------------------------------------------- */

typedef struct morva_ravl_links {
  morva_link left;  /* record with a smaller key, or 0 */
  morva_link right; /* record with a greater key, or 0 */
  int32_t height;   /* height of the subtree rooted here; 1 for a leaf */
} morva_ravl_links;
MORVA_ASSERT_SIZE(morva_ravl_links, 12);

#define MORVA_TIB_RAVL_LINKS_OFFSET 12
#define MORVA_NIB_RAVL_LINKS_OFFSET 4
MORVA_ASSERT_OFFSET(morva_tib, reserved_12, MORVA_TIB_RAVL_LINKS_OFFSET);
MORVA_STATIC_ASSERT(MORVA_TIB_RAVL_LINKS_OFFSET + sizeof(morva_ravl_links) <=
                        offsetof(morva_tib, route_tree),
                    "TIB AVL links must stay inside the TIB's reserved bytes");
MORVA_ASSERT_OFFSET(morva_nib, reserved_4, MORVA_NIB_RAVL_LINKS_OFFSET);
MORVA_STATIC_ASSERT(MORVA_NIB_RAVL_LINKS_OFFSET + sizeof(morva_ravl_links) <=
                        offsetof(morva_nib, pib),
                    "NIB AVL links must stay inside the NIB's reserved bytes");

/* ---------------------------------------------------------------------------------------------
 * Segment header.  Every segment opens with this header; its root block follows at the base,
 * MORVA_SEG_HEADER_SIZE bytes into the segment's window.  Attach refuses a segment whose magic or
 * layout version differs from its own, so a server and a client built from different layouts do
 * not read each other's records.
 * ------------------------------------------------------------------------------------------- */

#define MORVA_SEG_MAGIC 0x4D525653u /* "MRVS" */
#define MORVA_SEG_HEADER_SIZE 64u
/* Bumped whenever a shared record changes; the sizes below catch a change that forgot to. */
#define MORVA_LAYOUT_REVISION 1u
#define MORVA_LAYOUT_VERSION                                                 \
  ((MORVA_LAYOUT_REVISION << 24) ^                                           \
   (uint32_t)(sizeof(morva_pib) * 0x9E37u + sizeof(morva_nib) * 0x85EBu +    \
              sizeof(morva_tib) * 0xC2B2u + sizeof(morva_rte) * 0x27D4u +    \
              sizeof(morva_nh) * 0x1656u + sizeof(morva_nh_info) * 0x3C6Fu + \
              sizeof(morva_shm_root) * 0x61C8u + sizeof(morva_pib_root) * 0x7A3Du))

typedef struct morva_seg_header {
  uint32_t magic;          /* MORVA_SEG_MAGIC once the segment is complete */
  uint32_t layout_version; /* MORVA_LAYOUT_VERSION of the creating program */
  uint32_t size;           /* bytes of the segment, header included; grows, never shrinks */
  uint32_t window;         /* bytes of address space reserved for the segment */
  uint32_t header_size;    /* MORVA_SEG_HEADER_SIZE: the base is this far into the window */
  uint32_t creator_pid;
  uint32_t reserved_24[10];
} morva_seg_header;
MORVA_ASSERT_OFFSET(morva_seg_header, magic, 0);
MORVA_ASSERT_OFFSET(morva_seg_header, layout_version, 4);
MORVA_ASSERT_OFFSET(morva_seg_header, size, 8);
MORVA_ASSERT_OFFSET(morva_seg_header, window, 12);
MORVA_ASSERT_OFFSET(morva_seg_header, header_size, 16);
MORVA_ASSERT_OFFSET(morva_seg_header, creator_pid, 20);
MORVA_ASSERT_SIZE(morva_seg_header, MORVA_SEG_HEADER_SIZE);

/* The lock segment "/rsw/shm/morva-lock": the cross-process reader-writer lock.  Each reading
 * thread owns one slot, a cache line of its own, so the read fast path writes no line that another
 * thread writes.  The writer excludes readers by setting `writer` and waiting for the count of
 * every slot below `slot_limit` to drop to zero; a slot whose process has died is reclaimed by the
 * waiting writer, and one held past `stall_ms` is evicted.
 *
 * Liveness is told by open-file-description locks on single bytes of the segment's file, which the
 * kernel drops when a process dies or execs, whatever PID namespace it lives in: the owner (the RIB
 * server) holds byte MORVA_LOCK_OWNER_BYTE for its life, a writer holds MORVA_LOCK_WRITER_BYTE while
 * it claims or holds the write lock, a reader holds the byte of its slot's offset while it owns
 * the slot.  The slot count is the owner's setting; the file holds exactly that many slots. */
#define MORVA_LOCK_SEGMENT_NAME "/rsw/shm/morva-lock"
#define MORVA_LOCK_MAGIC 0x4D52564Cu /* "MRVL" */
#define MORVA_LOCK_SLOTS_MAX 8192u
#define MORVA_LOCK_SLOTS_DEFAULT 1024u
#define MORVA_LOCK_SLOT_SIZE 64u
#define MORVA_LOCK_FORMAT ((3u << 24) | MORVA_LOCK_SLOT_SIZE)
/* `writer` of a lock segment that a newer server has replaced, or that its server removed. */
#define MORVA_LOCK_WRITER_RETIRED 0xFFFFFFFEu
/* `readers` of a slot whose hold the writer gave up waiting for. */
#define MORVA_LOCK_READER_EVICTED 2u
#define MORVA_LOCK_OWNER_BYTE 0u
#define MORVA_LOCK_WRITER_BYTE 1u

typedef struct morva_lock_slot {
  uint32_t pid;      /* process of the owning thread, 0 when free */
  uint32_t readers;  /* 1 while the owning thread holds the read lock; a futex word */
  uint32_t start_lo; /* the owner's start time in clock ticks, low word; 0 while claiming */
  uint32_t start_hi; /* high word */
  uint32_t pid_ns;   /* inode number of the owner's PID namespace (low word); 0 unknown */
  uint32_t liveness; /* 1: the owner holds the byte lock at this slot's file offset */
  uint32_t reserved_24[10];
} morva_lock_slot;
MORVA_ASSERT_OFFSET(morva_lock_slot, pid, 0);
MORVA_ASSERT_OFFSET(morva_lock_slot, readers, 4);
MORVA_ASSERT_OFFSET(morva_lock_slot, start_lo, 8);
MORVA_ASSERT_OFFSET(morva_lock_slot, start_hi, 12);
MORVA_ASSERT_OFFSET(morva_lock_slot, pid_ns, 16);
MORVA_ASSERT_OFFSET(morva_lock_slot, liveness, 20);
MORVA_ASSERT_SIZE(morva_lock_slot, MORVA_LOCK_SLOT_SIZE);

typedef struct morva_lock_block {
  /* The first page of the file (the segment header and the block up to `reader_words`) is the
   * owner's: clients map it read-only, so no stray store of theirs can stop another reader. */
  uint32_t magic;      /* MORVA_LOCK_MAGIC */
  uint32_t format;     /* MORVA_LOCK_FORMAT */
  uint32_t slot_count; /* slots in this segment, at most MORVA_LOCK_SLOTS_MAX */
  uint32_t stall_ms;   /* longest a writer waits for read holds before evicting them */
  uint32_t owner_pid;  /* the RIB server that made the segment, as its own namespace sees it */
  uint32_t owner_start_lo;
  uint32_t owner_start_hi;
  uint32_t asymmetric; /* 1: the writer issues a global expedited membarrier before it reads slots */
  uint32_t reserved_32[8];
  uint32_t writer;      /* pid of the process holding or claiming the write lock, 0 when free,
                           MORVA_LOCK_WRITER_RETIRED for good; futex */
  uint32_t write_epoch; /* bumped by every writer before it claims `writer` */
  uint32_t writer_liveness; /* 1: the writer holds MORVA_LOCK_WRITER_BYTE while it writes */
  uint32_t reserved_76[989];
  /* From here on readers write: the words they share, then one slot per reading thread. */
  uint32_t waiting;    /* readers asleep on `writer` */
  uint32_t slot_limit; /* no slot at or above this index has ever been claimed */
  uint32_t reserved_4040[14];
  morva_lock_slot slots[MORVA_LOCK_SLOTS_MAX];
} morva_lock_block;
MORVA_ASSERT_OFFSET(morva_lock_block, magic, 0);
MORVA_ASSERT_OFFSET(morva_lock_block, format, 4);
MORVA_ASSERT_OFFSET(morva_lock_block, slot_count, 8);
MORVA_ASSERT_OFFSET(morva_lock_block, stall_ms, 12);
MORVA_ASSERT_OFFSET(morva_lock_block, owner_pid, 16);
MORVA_ASSERT_OFFSET(morva_lock_block, owner_start_lo, 20);
MORVA_ASSERT_OFFSET(morva_lock_block, owner_start_hi, 24);
MORVA_ASSERT_OFFSET(morva_lock_block, asymmetric, 28);
MORVA_ASSERT_OFFSET(morva_lock_block, writer, 64);
MORVA_ASSERT_OFFSET(morva_lock_block, write_epoch, 68);
MORVA_ASSERT_OFFSET(morva_lock_block, writer_liveness, 72);
/* The reader words begin the file's second 4 KiB page (the segment header comes first). */
#define MORVA_LOCK_OWNER_PAGE 4096u
MORVA_ASSERT_OFFSET(morva_lock_block, waiting, MORVA_LOCK_OWNER_PAGE - MORVA_SEG_HEADER_SIZE);
MORVA_ASSERT_OFFSET(morva_lock_block, slot_limit, MORVA_LOCK_OWNER_PAGE - MORVA_SEG_HEADER_SIZE + 4);
MORVA_ASSERT_OFFSET(morva_lock_block, slots, MORVA_LOCK_OWNER_PAGE);
MORVA_ASSERT_SIZE(morva_lock_block, MORVA_LOCK_OWNER_PAGE + MORVA_LOCK_SLOTS_MAX * MORVA_LOCK_SLOT_SIZE);
/* The bytes of a segment holding `slots` slots, counted from its base. */
#define MORVA_LOCK_BLOCK_BYTES(slots) (MORVA_LOCK_OWNER_PAGE + (slots)*MORVA_LOCK_SLOT_SIZE)

#ifdef __cplusplus
} /* extern "C" */

/* Typed form of the one link conversion, for C++ readers. */
template <class T>
inline T* morva_link_to(morva_link link) {
  return static_cast<T*>(morva_link_ptr(link));
}
#endif

#endif /* MORVA_LAYOUT_H */
