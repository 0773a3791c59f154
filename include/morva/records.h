/*
 * The records inside route and RNH batches, as routing clients lay them out and the RIB server
 * reads them.  The library carries them byte for byte; these structs and the small builders below
 * are what a client uses to fill its buffer.  All fields are in host byte order except addresses
 * and prefixes, which are 16 bytes in network order.
 *
 * This header compiles as C11 and as C++.
 */
#ifndef MORVA_RECORDS_H
#define MORVA_RECORDS_H

#include <morva/layout.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MORVA_ROUTE_ADD_REC_SIZE 136
#define MORVA_ROUTE_DEL_REC_SIZE 52
#define MORVA_RNH_REC_SIZE 28
#define MORVA_ROUTE_MOD_REC_SIZE 32

/* nh_table_id of a path whose next hop is IPv6 (resolved in the route's own table). */
#define MORVA_NH_TABLE_IPV6 (-1)

/* Largest attribute TLV value a route record carries inline. */
#define MORVA_REC_ATTR_MAX 26

/* One route with one path of the sending client.  A client with several paths to one prefix
 * sends one record per path; the server keeps them all as that client's contribution. */
typedef struct morva_route_add_rec {
  uint32_t table_id;
  uint8_t prefix[MORVA_IPV6_LEN];
  uint8_t prefix_len;
  uint8_t distance;
  uint16_t path_flags; /* MORVA_NH_FLAG_* the client may set: attached, local, direct, held... */
  uint8_t gateway[MORVA_IPV6_LEN]; /* direct path: the next hop; all zero for an attached route */
  uint32_t iod;                    /* interface ordinal of a direct path */
  uint32_t metric;
  uint32_t tag;
  uint32_t route_type;              /* 0..29 */
  int32_t nh_table_id;              /* MORVA_NH_TABLE_IPV6, or an IPv4 table for an IPv4 next hop */
  uint8_t rnh_addr[MORVA_IPV6_LEN]; /* recursive path: the next hop to resolve */
  uint8_t rnh_len;                  /* 0: direct path; else the recursive next hop's length */
  uint8_t reserved_77[3];
  uint32_t nh_attr; /* the path word, carried to the path as is */
  uint32_t link_bw;
  uint32_t netflow_type;
  uint32_t netflow_word1;
  uint32_t netflow_word2;
  uint32_t rpf_attr;
  uint32_t reserved_104;
  uint8_t attr_type; /* optional attribute TLV: present when attr_len is nonzero */
  uint8_t attr_len;
  uint8_t attr_value[MORVA_REC_ATTR_MAX];
} morva_route_add_rec;
MORVA_ASSERT_OFFSET(morva_route_add_rec, prefix, 4);
MORVA_ASSERT_OFFSET(morva_route_add_rec, prefix_len, 20);
MORVA_ASSERT_OFFSET(morva_route_add_rec, distance, 21);
MORVA_ASSERT_OFFSET(morva_route_add_rec, path_flags, 22);
MORVA_ASSERT_OFFSET(morva_route_add_rec, gateway, 24);
MORVA_ASSERT_OFFSET(morva_route_add_rec, iod, 40);
MORVA_ASSERT_OFFSET(morva_route_add_rec, metric, 44);
MORVA_ASSERT_OFFSET(morva_route_add_rec, tag, 48);
MORVA_ASSERT_OFFSET(morva_route_add_rec, route_type, 52);
MORVA_ASSERT_OFFSET(morva_route_add_rec, nh_table_id, 56);
MORVA_ASSERT_OFFSET(morva_route_add_rec, rnh_addr, 60);
MORVA_ASSERT_OFFSET(morva_route_add_rec, rnh_len, 76);
MORVA_ASSERT_OFFSET(morva_route_add_rec, nh_attr, 80);
MORVA_ASSERT_OFFSET(morva_route_add_rec, link_bw, 84);
MORVA_ASSERT_OFFSET(morva_route_add_rec, netflow_type, 88);
MORVA_ASSERT_OFFSET(morva_route_add_rec, rpf_attr, 100);
MORVA_ASSERT_OFFSET(morva_route_add_rec, attr_type, 108);
MORVA_ASSERT_OFFSET(morva_route_add_rec, attr_len, 109);
MORVA_ASSERT_OFFSET(morva_route_add_rec, attr_value, 110);
MORVA_ASSERT_SIZE(morva_route_add_rec, MORVA_ROUTE_ADD_REC_SIZE);

/* Delete scope of a route-delete record. */
#define MORVA_DEL_ONE_PATH 0u  /* the client's path with this gateway, iod and next hop */
#define MORVA_DEL_ALL_PATHS 1u /* every path of the client on this prefix */

typedef struct morva_route_del_rec {
  uint32_t table_id;
  uint8_t prefix[MORVA_IPV6_LEN];
  uint8_t prefix_len;
  uint8_t scope; /* MORVA_DEL_* */
  uint8_t rnh_len;
  uint8_t reserved_23;
  uint8_t gateway[MORVA_IPV6_LEN]; /* direct path's gateway, or the recursive next hop */
  uint32_t iod;
  uint32_t reserved_44[2];
} morva_route_del_rec;
MORVA_ASSERT_OFFSET(morva_route_del_rec, prefix, 4);
MORVA_ASSERT_OFFSET(morva_route_del_rec, prefix_len, 20);
MORVA_ASSERT_OFFSET(morva_route_del_rec, scope, 21);
MORVA_ASSERT_OFFSET(morva_route_del_rec, rnh_len, 22);
MORVA_ASSERT_OFFSET(morva_route_del_rec, gateway, 24);
MORVA_ASSERT_OFFSET(morva_route_del_rec, iod, 40);
MORVA_ASSERT_SIZE(morva_route_del_rec, MORVA_ROUTE_DEL_REC_SIZE);

/* A recursive next hop the client wants tracked. */
typedef struct morva_rnh_rec {
  uint32_t table_id;
  uint8_t addr[MORVA_IPV6_LEN];
  uint8_t addr_len; /* 128 for an address; shorter for a tracked prefix */
  uint8_t reserved_21[3];
  uint32_t cookie; /* the client's own value, echoed in notifications */
} morva_rnh_rec;
MORVA_ASSERT_OFFSET(morva_rnh_rec, addr, 4);
MORVA_ASSERT_OFFSET(morva_rnh_rec, addr_len, 20);
MORVA_ASSERT_OFFSET(morva_rnh_rec, cookie, 24);
MORVA_ASSERT_SIZE(morva_rnh_rec, MORVA_RNH_REC_SIZE);

/* What a modify record changes on every path of the client on the prefix. */
#define MORVA_MOD_METRIC 1u
#define MORVA_MOD_TAG 2u
#define MORVA_MOD_DISTANCE 3u
#define MORVA_MOD_LINK_BW 4u

/* Modify requests carry a sequence of these; the byte length is count * 32. */
typedef struct morva_route_mod_rec {
  uint32_t table_id;
  uint8_t prefix[MORVA_IPV6_LEN];
  uint8_t prefix_len;
  uint8_t field; /* MORVA_MOD_* */
  uint8_t reserved_22[2];
  uint32_t value;
  uint32_t reserved_28;
} morva_route_mod_rec;
MORVA_ASSERT_OFFSET(morva_route_mod_rec, prefix_len, 20);
MORVA_ASSERT_OFFSET(morva_route_mod_rec, field, 21);
MORVA_ASSERT_OFFSET(morva_route_mod_rec, value, 24);
MORVA_ASSERT_SIZE(morva_route_mod_rec, MORVA_ROUTE_MOD_REC_SIZE);

/* Notifications the RIB server sends a client that subscribed (minor 17) or asked to hear of
 * another client's convergence (minor 23).  Each message is a morva_batch_hdr followed by `count`
 * records: `client` is the subscriber, `buf_addr` the notification's sequence number, `aux` the
 * subscription's param (route notifications) or 0.  The client acknowledges by handing the 48-byte
 * header back with morva_send_notify_ack: kind nonzero (minor 8) for route notifications, kind 0
 * (minor 16) for convergence notifications.  The server keeps a bounded backlog of
 * unacknowledged notifications per client and drops, with a log line, what does not fit. */
#define MORVA_NFY_ROUTES 40
#define MORVA_NFY_CONVERGED 41
/* Client events, to subscribers of MORVA_NOTIFY_CLIENTS; acknowledged as convergence ones. */
#define MORVA_NFY_CLIENT 42

/* Bits a route record's kind carries beside MORVA_NOTIFY_* for MORVA_NOTIFY_LIFECYCLE
 * subscribers: the message made the route, or removed it. */
#define MORVA_NFY_ROUTE_NEW 0x40u
#define MORVA_NFY_ROUTE_GONE 0x80u

/* The RIB server refuses a connection past one of its limits, or a registration it has no room
 * for: it sends this on the connection and, unless the connection carries registered clients,
 * closes it.  Registration fails at once then, and morva_last_refusal() gives `text`. */
#define MORVA_NFY_REFUSED 43
#define MORVA_REFUSED_CONNECTIONS 1 /* the process holds as many connections as it may */
#define MORVA_REFUSED_SERVER_FULL 2 /* the server holds as many connections as it serves */
#define MORVA_REFUSED_CLIENTS 3     /* the server has no room for another client */

typedef struct morva_refusal_msg {
  morva_msg_hdr hdr; /* minor MORVA_NFY_REFUSED */
  uint32_t reason;   /* MORVA_REFUSED_* */
  char text[104];    /* which limit, NUL-terminated */
} morva_refusal_msg;
MORVA_ASSERT_OFFSET(morva_refusal_msg, reason, 20);
MORVA_ASSERT_OFFSET(morva_refusal_msg, text, 24);
MORVA_ASSERT_SIZE(morva_refusal_msg, 128);
/* A client tells what the server sent it by the minor alone. */
MORVA_STATIC_ASSERT(MORVA_NFY_REFUSED != MORVA_NFY_CLIENT && MORVA_NFY_REFUSED != MORVA_NFY_ROUTES &&
                        MORVA_NFY_REFUSED != MORVA_NFY_CONVERGED,
                    "server-sent minors must differ");

/* One changed route. */
typedef struct morva_route_nfy_rec {
  uint32_t table_id;
  uint8_t prefix[MORVA_IPV6_LEN];
  uint8_t prefix_len;
  uint8_t kind;       /* MORVA_NOTIFY_BEST, _BACKUP or _AGED: what changed */
  uint8_t best_count; /* best paths now; 0 with flags 0 when the route is gone */
  uint8_t flags;      /* the route's flags now (MORVA_RTE_FLAG_*) */
  uint32_t key;       /* the subscription's key */
} morva_route_nfy_rec;
MORVA_ASSERT_OFFSET(morva_route_nfy_rec, prefix, 4);
MORVA_ASSERT_OFFSET(morva_route_nfy_rec, prefix_len, 20);
MORVA_ASSERT_OFFSET(morva_route_nfy_rec, kind, 21);
MORVA_ASSERT_OFFSET(morva_route_nfy_rec, best_count, 22);
MORVA_ASSERT_OFFSET(morva_route_nfy_rec, flags, 23);
MORVA_ASSERT_OFFSET(morva_route_nfy_rec, key, 24);
MORVA_ASSERT_SIZE(morva_route_nfy_rec, 28);

/* A client converged in a table (0: in every table). */
typedef struct morva_converged_nfy_rec {
  uint32_t table_id;
  char name[MORVA_NAME_LEN];
  uint8_t reserved_37[3];
} morva_converged_nfy_rec;
MORVA_ASSERT_OFFSET(morva_converged_nfy_rec, name, 4);
MORVA_ASSERT_SIZE(morva_converged_nfy_rec, 40);

/* A client registered, left, or signalled convergence. */
#define MORVA_CLIENT_REGISTERED 1
#define MORVA_CLIENT_LEFT 2
#define MORVA_CLIENT_CONVERGED 3 /* in table_id; 0: in every table */

typedef struct morva_client_nfy_rec {
  uint32_t table_id;
  char name[MORVA_NAME_LEN];
  uint8_t event; /* MORVA_CLIENT_* */
  uint8_t reserved_38[2];
} morva_client_nfy_rec;
MORVA_ASSERT_OFFSET(morva_client_nfy_rec, name, 4);
MORVA_ASSERT_OFFSET(morva_client_nfy_rec, event, 37);
MORVA_ASSERT_SIZE(morva_client_nfy_rec, 40);

/* Builders.  Each clears the record first, so every unused byte goes out as zero. */

static inline void morva_route_add_direct(morva_route_add_rec* rec, uint32_t table_id,
                                          const uint8_t prefix[16], uint8_t prefix_len,
                                          const uint8_t gateway[16], uint32_t iod, uint8_t distance,
                                          uint32_t metric) {
  memset(rec, 0, sizeof *rec);
  rec->table_id = table_id;
  memcpy(rec->prefix, prefix, MORVA_IPV6_LEN);
  rec->prefix_len = prefix_len;
  if (gateway) memcpy(rec->gateway, gateway, MORVA_IPV6_LEN);
  rec->iod = iod;
  rec->distance = distance;
  rec->metric = metric;
  rec->nh_table_id = MORVA_NH_TABLE_IPV6;
}

static inline void morva_route_add_recursive(morva_route_add_rec* rec, uint32_t table_id,
                                             const uint8_t prefix[16], uint8_t prefix_len,
                                             const uint8_t next_hop[16], uint8_t distance,
                                             uint32_t metric) {
  memset(rec, 0, sizeof *rec);
  rec->table_id = table_id;
  memcpy(rec->prefix, prefix, MORVA_IPV6_LEN);
  rec->prefix_len = prefix_len;
  memcpy(rec->rnh_addr, next_hop, MORVA_IPV6_LEN);
  rec->rnh_len = 128;
  rec->distance = distance;
  rec->metric = metric;
  rec->nh_table_id = MORVA_NH_TABLE_IPV6;
}

/* Attaches an attribute TLV; 0 when the value does not fit the record. */
static inline int morva_route_add_attr(morva_route_add_rec* rec, uint8_t type, const void* value,
                                       uint8_t length) {
  if (length == 0 || length > MORVA_REC_ATTR_MAX) return 0;
  rec->attr_type = type;
  rec->attr_len = length;
  memcpy(rec->attr_value, value, length);
  return 1;
}

static inline void morva_route_del_all_paths(morva_route_del_rec* rec, uint32_t table_id,
                                             const uint8_t prefix[16], uint8_t prefix_len) {
  memset(rec, 0, sizeof *rec);
  rec->table_id = table_id;
  memcpy(rec->prefix, prefix, MORVA_IPV6_LEN);
  rec->prefix_len = prefix_len;
  rec->scope = MORVA_DEL_ALL_PATHS;
}

static inline void morva_route_del_one_path(morva_route_del_rec* rec, uint32_t table_id,
                                            const uint8_t prefix[16], uint8_t prefix_len,
                                            const uint8_t gateway[16], uint32_t iod) {
  morva_route_del_all_paths(rec, table_id, prefix, prefix_len);
  rec->scope = MORVA_DEL_ONE_PATH;
  if (gateway) memcpy(rec->gateway, gateway, MORVA_IPV6_LEN);
  rec->iod = iod;
}

static inline void morva_rnh_track(morva_rnh_rec* rec, uint32_t table_id, const uint8_t addr[16],
                                   uint8_t addr_len, uint32_t cookie) {
  memset(rec, 0, sizeof *rec);
  rec->table_id = table_id;
  memcpy(rec->addr, addr, MORVA_IPV6_LEN);
  rec->addr_len = addr_len;
  rec->cookie = cookie;
}

static inline void morva_route_modify(morva_route_mod_rec* rec, uint32_t table_id,
                                      const uint8_t prefix[16], uint8_t prefix_len, uint8_t field,
                                      uint32_t value) {
  memset(rec, 0, sizeof *rec);
  rec->table_id = table_id;
  memcpy(rec->prefix, prefix, MORVA_IPV6_LEN);
  rec->prefix_len = prefix_len;
  rec->field = field;
  rec->value = value;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MORVA_RECORDS_H */
