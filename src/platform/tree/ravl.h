// Replicated AVL tree: records in shared memory ordered by a compare function over their first
// 32-bit word.  Compare answers 1 when the first argument is greater, 2 when less, 0 when equal.
//
// Nodes are the records themselves: each record carries its AVL links (morva_ravl_links, 12
// bytes) at an offset that the shared head fixes when the writer initialises it.  The TIB tree
// keeps them at MORVA_TIB_RAVL_LINKS_OFFSET, every NIB tree at MORVA_NIB_RAVL_LINKS_OFFSET (both
// in layout.h, inside bytes the library never reads).  All links are 32-bit record addresses.
//
// A tree is named either by its shared head or by a process-local replica of it.  The replica
// that ravl_replicate_head_node fills holds the address of the shared head and the compare
// function; it never copies the root, so it never goes stale when the writer rebalances.  Calls
// that take no compare function use the replica's, or for a shared head the unsigned compare of
// the first words (the only order the RIB uses).
//
// Readers run under the RIB's read lock, the writer under its write lock; nothing here locks.
#pragma once

#include <morva/layout.h>

#include <cstdint>

extern "C" {

typedef int (*ravl_compare_fn)(const void* a, const void* b);

// Iterator that lives in the caller's frame; at most 148 bytes.  It remembers the last record it
// yielded and finds the next one from the root, so it survives a rebalance between steps.
typedef struct ravl_iterator {
  unsigned char opaque[148];
} ravl_iterator;

// Fills `replica` so that it can be used as the tree.  Result 1, or 0 when the shared head has
// not been initialised by the writer.
int ravl_replicate_head_node(const morva_ravl_head* shared_head, morva_ravl_head* replica,
                             ravl_compare_fn compare);

// The record whose key equals *key, or null.
void* ravl_lookup(const morva_ravl_head* tree, const void* key);
void* ravl_lookup_with_comp_func(const morva_ravl_head* tree, const void* key,
                                 ravl_compare_fn compare);

void ravl_init_iterator(const morva_ravl_head* tree, ravl_iterator* it);
// Each record once, in ascending order, then null.
void* ravl_get_first_node(const morva_ravl_head* tree, ravl_iterator* it);
void* ravl_get_next_node(const morva_ravl_head* tree, ravl_iterator* it);

// Writer side (RIB store, under the write lock).

// Makes an empty tree whose records carry their links `links_offset` bytes in.
void ravl_init_head(morva_ravl_head* shared_head, uint32_t links_offset);

// Inserts `record` (its links need not be initialised).  Result: `record`, or the record already
// in the tree with an equal key (then nothing changes), or null for a bad head.
void* ravl_insert(morva_ravl_head* shared_head, void* record, ravl_compare_fn compare);

// Removes and returns the record whose key equals *key, or null when there is none.
void* ravl_remove(morva_ravl_head* shared_head, const void* key, ravl_compare_fn compare);

// The word of the live tree behind `tree` (itself or the head a replica refers to) that changes
// with every insert or remove, or null for a bad head.  A reader that keeps an answer between
// lookups reads it again to know the answer still stands; the word stays where it is for as long
// as the tree does.
const uint32_t* ravl_generation_word(const morva_ravl_head* tree);

// Number of records in the tree.
uint32_t ravl_count(const morva_ravl_head* tree);

}  // extern "C"
