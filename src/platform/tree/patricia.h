// Patricia tree of IPv6 prefixes, one per table; its root is the TIB's route_tree link, a link to
// the tree's header record.  Leaves have the layout the library reads (route link at 12, 16-bit
// length at 16, key at 19); the inner structure is the tree's own.
//
// Order: leaves are kept in key order, that is by the prefix's masked 128-bit key and, for equal
// keys, by length; a prefix therefore comes before every prefix it covers.  Keys handed in are
// masked to their length; keys written back are the leaf's (masked) key.
//
// Readers run under the RIB's read lock and never write to the tree; the writer calls (create,
// insert, delete, destroy, set_route) run under its write lock.  Nothing here locks.
#pragma once

#include <morva/layout.h>

#include <cstdint>

#include "platform/tree/tree_alloc.h"

extern "C" {

// A leaf as the library sees it: an opaque record read through morva_leaf_route/len/key.
typedef struct pt_leaf pt_leaf;

// Walk callback: nonzero ends the walk.
typedef int (*pt_walk_fn)(pt_leaf* leaf, void* ctx);

#define PT_MAX_COVERING 129
#define PT_MAX_LENGTH 128

// The leaf of exactly key/length, or null.  The library passes exact = 1; with exact = 0 the
// result is the most specific leaf covering key/length.
pt_leaf* pt_lookup(morva_link root, const uint8_t* key, uint32_t length, int exact);

// Every leaf covering key/length, least specific first, into leaves[0..*count).  *count is
// preset to 0 by the caller; leaves has room for PT_MAX_COVERING entries.  Result: the count.
int pt_lookup_return_leafs(morva_link root, const uint8_t* key, uint32_t length, pt_leaf** leaves,
                           uint32_t* count);

// A longest match with what a caller reads of its leaf: often taken from the tree's own copy
// beside the link, so that the leaf is not read.
typedef struct pt_match {
  pt_leaf* leaf;     // the most specific leaf covering the key, or null
  morva_link route;  // its route link
  uint32_t length;   // its prefix length
} pt_match;

// The most specific leaf covering key/length.  Result: 1 when there is one, else 0 (*match is
// then zeroed).
int pt_lookup_match(morva_link root, const uint8_t* key, uint32_t length, pt_match* match);

// The same for each of n full-length keys, keys[i] being the 16 bytes at keys + 16 i, into
// matches[i]: the answers of pt_lookup_match(root, key, 128, ...) one by one, with many lookups
// in flight so that their memory accesses overlap.
void pt_lookup_bulk(morva_link root, const uint8_t* keys, uint32_t n, pt_match* matches);

// Diagnostics: the distinct cache lines that one longest-match lookup of key/length reads in
// the tree (header, index word, nodes, leaf links, the found leaf's route word): the most
// specific leaf's lookup (covering 0) or the covering leaves' (covering 1).
uint32_t pt_lookup_lines(morva_link root, const uint8_t* key, uint32_t length, int covering);

// Leaves a walk hands out at most beyond the tree's count.  A reader whose hold the writer evicted
// reads a tree that changes under it: it may meet a few leaves inserted meanwhile, but a leaf list
// the writer is relinking may run in a circle, and the walk must end all the same.
#define PT_WALK_MARGIN 64u

// The most leaves a walk over the tree hands out: its count now plus PT_WALK_MARGIN.
uint64_t pt_walk_bound(morva_link root);

// Every leaf in key order until fn returns nonzero, at most pt_walk_bound leaves.  Result: the
// last value fn returned, or 0.
int pt_walk(morva_link root, pt_walk_fn fn, void* ctx);

// The same walk from the position of key/length: every leaf not before it in key order, so that
// prefix's own leaf is handed out when it exists.  Bounded as pt_walk.
int pt_walk_after_match(morva_link root, const uint8_t* key, uint32_t length, pt_walk_fn fn,
                        void* ctx);

// First leaf, or the leaf after key/length; the found leaf's key and length are written back.
// cursor is null or 8 bytes the caller zeroes at the start and after every yield; with a zeroed
// cursor the next leaf is found from the key alone, with the cursor the previous call left it is
// found without a search as long as the tree has not changed.
pt_leaf* pt_get_first_node(morva_link root, uint8_t* key, uint16_t* length, void* cursor);
pt_leaf* pt_get_next_node(morva_link root, uint8_t* key, uint16_t* length, void* cursor);

// The location of the leaf's 16 key bytes and its length in bits.  Result 1, or 0 for no leaf.
int pt_get_key(const pt_leaf* leaf, const uint8_t** key, uint16_t* length);

// Number of leaves, and the bytes the tree holds in the segment (header, index and leaves).
uint32_t pt_count(morva_link root);
uint64_t pt_memory_bytes(morva_link root);

// Writer side (RIB store, under the write lock).

#define PT_OK 0
#define PT_EXISTS 1     // insert: the prefix already has a leaf; *leaf is that leaf, unchanged
#define PT_NOMEM 2      // the allocator failed; the tree is unchanged
#define PT_INVALID 3    // bad root, key or length
#define PT_NOT_FOUND 4  // delete: no leaf of that prefix

// A new, empty tree; its link is what the TIB's route_tree holds.  0 when out of memory.
morva_link pt_create(const tree_alloc* alloc);

// Frees the tree, its index and its leaves (not the routes the leaves link to).
void pt_destroy(const tree_alloc* alloc, morva_link root);

// Adds the leaf of key/length (the key is masked to length) holding `route`.  *leaf (may be
// null) receives the new or the existing leaf.
int pt_insert(const tree_alloc* alloc, morva_link root, const uint8_t* key, uint32_t length,
              morva_link route, pt_leaf** leaf);

// Removes the leaf of key/length; *route (may be null) receives the route it held.
int pt_delete(const tree_alloc* alloc, morva_link root, const uint8_t* key, uint32_t length,
              morva_link* route);

void pt_set_route(pt_leaf* leaf, morva_link route);

// Longest-match lookups start from an index over the key's first 0, 12, 18 or 24 bits, whose
// width the tree chooses from its size as it grows and shrinks.  pt_set_index_width fixes the
// width instead (tests, tools); PT_INVALID for any other width, PT_NOMEM leaves the old index.
int pt_set_index_width(const tree_alloc* alloc, morva_link root, uint32_t bits);
uint32_t pt_index_width(morva_link root);

// Under index words that name a dense node, a direct table over the next 12 bits lets a longest
// match (pt_lookup_match, pt_lookup_bulk) read one entry where it read two nodes.  A node gets
// one when its weight (its children and leaves, and those of its children, within those 12
// bits) reaches a threshold that the tree chooses, not below min_weight, so that the tables take
// at most bytes_per_leaf bytes per leaf.  min_weight 0: no tables, which is how a tree starts.
// A table that cannot be allocated is simply not made; lookups then read the node.
//
// The setting measured beside the plain tree: with 100 bytes a leaf a tree of a million
// prefixes and its tables stay within a quarter of a 24-8-8 direct table's memory.
#define PT_TABLE_MIN_WEIGHT 16
#define PT_TABLE_BYTES_PER_LEAF 100
int pt_set_direct_tables(const tree_alloc* alloc, morva_link root, uint32_t min_weight,
                         uint32_t bytes_per_leaf);

// Diagnostics: the number of direct tables, and their bytes (part of pt_memory_bytes).
uint32_t pt_table_count(morva_link root);
uint64_t pt_table_bytes(morva_link root);

}  // extern "C"
