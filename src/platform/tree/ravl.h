// Replicated AVL tree: records in shared memory ordered by a compare function over their first
// 32-bit word.  Compare answers 1 when the first argument is greater, 2 when less, 0 when equal.
// The process-local replica that ravl_replicate_head_node fills refers to the shared head, so it
// never goes stale when the writer rebalances.
#pragma once

#include <morva/layout.h>

extern "C" {

typedef int (*ravl_compare_fn)(const void *a, const void *b);

// Iterator that lives in the caller's frame; at most 148 bytes.
typedef struct ravl_iterator {
  unsigned char opaque[148];
} ravl_iterator;

int ravl_replicate_head_node(const morva_ravl_head *shared_head, morva_ravl_head *replica,
                             ravl_compare_fn compare);

// The record whose key equals *key, or null.
void *ravl_lookup(const morva_ravl_head *tree, const void *key);
void *ravl_lookup_with_comp_func(const morva_ravl_head *tree, const void *key,
                                 ravl_compare_fn compare);

void ravl_init_iterator(const morva_ravl_head *tree, ravl_iterator *it);
// Each record once, in ascending order, then null.
void *ravl_get_first_node(const morva_ravl_head *tree, ravl_iterator *it);
void *ravl_get_next_node(const morva_ravl_head *tree, ravl_iterator *it);

}  // extern "C"
