// Patricia tree of IPv6 prefixes, one per table; its root is the TIB's route_tree link.  Leaves
// have the layout the library reads (route link at 12, 16-bit length at 16, key at 19); the inner
// structure is the tree's own.
#pragma once

#include <cstdint>

#include <morva/layout.h>

extern "C" {

// A leaf as the library sees it: an opaque record read through morva_leaf_route/len/key.
typedef struct pt_leaf pt_leaf;

// Walk callback: nonzero ends the walk.
typedef int (*pt_walk_fn)(pt_leaf *leaf, void *ctx);

#define PT_MAX_COVERING 129

// The leaf of exactly key/length, or null.  The last argument is fixed at 1 by the library.
pt_leaf *pt_lookup(morva_link root, const uint8_t *key, uint32_t length, int exact);

// Every leaf covering key/length, least specific first, into leaves[0..*count).  *count is
// preset to 0 by the caller; leaves has room for PT_MAX_COVERING entries.
int pt_lookup_return_leafs(morva_link root, const uint8_t *key, uint32_t length, pt_leaf **leaves,
                           uint32_t *count);

// Every leaf in key order until fn returns nonzero.
int pt_walk(morva_link root, pt_walk_fn fn, void *ctx);

// The same walk from the position of key/length; that prefix's own leaf may be handed out.
int pt_walk_after_match(morva_link root, const uint8_t *key, uint32_t length, pt_walk_fn fn,
                        void *ctx);

// First leaf, or the leaf after key/length; the found leaf's key and length are written back.
// cursor is null or 8 bytes the caller zeroes at the start and after every yield.
pt_leaf *pt_get_first_node(morva_link root, uint8_t *key, uint16_t *length, void *cursor);
pt_leaf *pt_get_next_node(morva_link root, uint8_t *key, uint16_t *length, void *cursor);

int pt_get_key(const pt_leaf *leaf, const uint8_t **key, uint16_t *length);

}  // extern "C"
