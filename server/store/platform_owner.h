// The owner-side platform calls the store makes, in one place: creating, growing and removing
// segments, the lock segment and the write lock, and the writer sides of both trees.
#pragma once

#include <morva/layout.h>
#include <morva/morva.h>

#include <cstdint>
#include <vector>

typedef struct pt_leaf pt_leaf;

namespace morva::store {

class SegmentAllocator;

namespace owner {

// Sizes count from the segment's base (its root block).
// A writable owner mapping of a new segment of `size` bytes in its fixed window.
bool segment_create(const char* name, uint32_t size, morva_shm_handle* handle);
// Extends the segment (and this process's mapping) to at least `size` bytes.
bool segment_grow(morva_shm_handle handle, uint32_t size);
// The address just past the usable bytes of the segment as mapped now.
uintptr_t segment_end(morva_shm_handle handle);
void segment_remove(const char* name, morva_shm_handle handle);

// The VDC's lock segment and this process's handle on it.
morva_lock_handle lock_create();
void lock_remove(morva_lock_handle lock);
bool write_lock(morva_lock_handle lock);
void write_unlock(morva_lock_handle lock);
// Whether a read hold the writer evicted is still outstanding.
bool evicted_readers(morva_lock_handle lock);

// AVL trees keyed by the record's first word (TIB tree, NIB trees).
void avl_init(morva_ravl_head* head, uint32_t links_offset);
bool avl_insert(morva_ravl_head* head, void* record, SegmentAllocator& alloc);
bool avl_remove(morva_ravl_head* head, void* record, SegmentAllocator& alloc);
void* avl_find(const morva_ravl_head* head, uint32_t key);
// Every record of the tree in key order, appended to *out.
void avl_records(const morva_ravl_head* head, std::vector<void*>* out);

// Route trees: the root is the TIB's route_tree link.
morva_link route_tree_create(SegmentAllocator& alloc);
void route_tree_destroy(morva_link root, SegmentAllocator& alloc);
pt_leaf* route_tree_insert(morva_link root, const uint8_t* key, uint8_t len, morva_link route,
                           SegmentAllocator& alloc);
bool route_tree_remove(morva_link root, const uint8_t* key, uint8_t len, SegmentAllocator& alloc);
pt_leaf* route_tree_find(morva_link root, const uint8_t* key, uint8_t len);
void leaf_set_route(pt_leaf* leaf, morva_link route);

}  // namespace owner
}  // namespace morva::store
