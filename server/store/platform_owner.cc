/*
 * Adapts the platform's C calls for segments, locks and trees to the types and error style of the
 * store. Segment calls turn a failed result code into false or 0 with errno set, and tree calls
 * turn returned pointers or codes into success or null. No state is kept here: the route-tree
 * calls that allocate or free nodes wrap the caller's SegmentAllocator in a table of callbacks for
 * that one call. The functions take no lock themselves, so the caller provides the write lock
 * around tree changes.
 */
#include "store/platform_owner.h"

#include <cerrno>

#include "platform/lock/rwlock.h"
#include "platform/shm/shm.h"
#include "platform/tree/patricia.h"
#include "platform/tree/ravl.h"
#include "platform/tree/tree_alloc.h"
#include "store/segment_alloc.h"

namespace morva::store::owner {
namespace {

// The one order both table-id trees use: the records' first words, unsigned.
int compare_first_words(const void* a, const void* b) {
  uint32_t x;
  uint32_t y;
  __builtin_memcpy(&x, a, sizeof x);
  __builtin_memcpy(&y, b, sizeof y);
  // The result is a code, not a sign: 5 against 3 gives 1, 3 against 5 gives 2, and equal words
  // give 0. A comparator returning -1 would not fit this convention.
  return x > y ? 1 : (x < y ? 2 : 0);
}

void* tree_alloc_fn(void* ctx, uint32_t size) {
  return static_cast<SegmentAllocator*>(ctx)->alloc(size);
}

void tree_free_fn(void* ctx, void* ptr, uint32_t size) {
  static_cast<SegmentAllocator*>(ctx)->free(ptr, size);
}

// The result holds a bare pointer to the allocator, which must outlive it; the callers below use
// it only within one call.
tree_alloc tree_alloc_of(SegmentAllocator& alloc) {
  return tree_alloc{&alloc, &tree_alloc_fn, &tree_free_fn};
}

bool sm_ok(uint32_t result) {
  if (!MORVA_SM_FAILED(result)) return true;
  // The low 16 bits of a failed result are the error number: a result ending in 0x000C sets errno
  // to 12. Success leaves errno unchanged.
  errno = static_cast<int>(result & 0xFFFFu);
  return false;
}

}  // namespace

bool segment_create(const char* name, uint32_t size, morva_shm_handle* handle) {
  return sm_ok(sm_create(name, size, handle));
}

bool segment_grow(morva_shm_handle handle, uint32_t size) {
  return sm_ok(sm_grow(handle, size));
}

uintptr_t segment_end(morva_shm_handle handle) {
  uintptr_t end = 0;
  return sm_ok(sm_get_end(handle, &end)) ? end : 0;
}

void segment_remove(const char*, morva_shm_handle handle) {
  sm_remove(handle);
}

morva_lock_handle lock_create() {
  return tsp_lock_create_owner();
}

void lock_remove(morva_lock_handle lock) {
  tsp_lock_remove_owner(lock);
}

bool write_lock(morva_lock_handle lock) {
  return tsp_lock_acquire_wrlock(lock) != 0;
}

void write_unlock(morva_lock_handle lock) {
  tsp_lock_release_wrlock(lock);
}

bool evicted_readers(morva_lock_handle lock) {
  return tsp_lock_evicted_holds(lock) != 0;
}

void avl_init(morva_ravl_head* head, uint32_t links_offset) {
  ravl_init_head(head, links_offset);
}

bool avl_insert(morva_ravl_head* head, void* record, SegmentAllocator&) {
  // The tree returns the record itself when it was put in. Another pointer, or null, means it was
  // not, and the caller still has to deal with the record.
  return ravl_insert(head, record, &compare_first_words) == record;
}

bool avl_remove(morva_ravl_head* head, void* record, SegmentAllocator&) {
  return ravl_remove(head, record, &compare_first_words) == record;
}

void* avl_find(const morva_ravl_head* head, uint32_t key) {
  // The comparator reads only the first word, so the address of a bare key can stand in for a
  // whole record.
  return ravl_lookup_with_comp_func(head, &key, &compare_first_words);
}

void avl_records(const morva_ravl_head* head, std::vector<void*>* out) {
  ravl_iterator it;
  ravl_init_iterator(head, &it);
  // Records are appended, so what *out already holds is kept. The pointers refer to the live
  // records, not to copies.
  for (void* record = ravl_get_first_node(head, &it); record != nullptr;
       record = ravl_get_next_node(head, &it)) {
    out->push_back(record);
  }
}

// Pass the same allocator to the later insert, remove and destroy calls, because nodes are given
// back through the one they are passed.
morva_link route_tree_create(SegmentAllocator& alloc) {
  const tree_alloc a = tree_alloc_of(alloc);
  return pt_create(&a);
}

void route_tree_destroy(morva_link root, SegmentAllocator& alloc) {
  const tree_alloc a = tree_alloc_of(alloc);
  pt_destroy(&a, root);
}

pt_leaf* route_tree_insert(morva_link root, const uint8_t* key, uint8_t len, morva_link route,
                           SegmentAllocator& alloc) {
  const tree_alloc a = tree_alloc_of(alloc);
  pt_leaf* leaf = nullptr;
  // The leaf is handed out only on PT_OK; any other result becomes null, so the caller cannot tell
  // the reasons apart.
  return pt_insert(&a, root, key, len, route, &leaf) == PT_OK ? leaf : nullptr;
}

bool route_tree_remove(morva_link root, const uint8_t* key, uint8_t len, SegmentAllocator& alloc) {
  const tree_alloc a = tree_alloc_of(alloc);
  return pt_delete(&a, root, key, len, nullptr) == PT_OK;
}

pt_leaf* route_tree_find(morva_link root, const uint8_t* key, uint8_t len) {
  return pt_lookup(root, key, len, 1);
}

void leaf_set_route(pt_leaf* leaf, morva_link route) {
  pt_set_route(leaf, route);
}

}  // namespace morva::store::owner
