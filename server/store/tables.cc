// Tables: TIB records in the TIB tree, each with its route tree.
#include <cstring>
#include <vector>

#include "platform/tree/patricia.h"
#include "store/name_field.h"
#include "store/platform_owner.h"
#include "store/store.h"

namespace morva::store {
namespace {

// Creates, finds and deletes table records in a tree searched by table id, and empties and
// destroys the route tree each record owns. The methods that change anything take a WriteGuard and
// give up when it is not held; find_table takes none. remove_table calls drop_route_tree with its
// own guard still held, so guards must nest. Teardown goes from routes to route tree, then NIBs,
// then the record.
int collect_prefix(pt_leaf* leaf, void* ctx) {
  Prefix prefix;
  std::memcpy(prefix.addr, morva_leaf_key(leaf), MORVA_IPV6_LEN);
  prefix.len = static_cast<uint8_t>(morva_leaf_len(leaf));
  static_cast<std::vector<Prefix>*>(ctx)->push_back(prefix);
  return 0;
}

}  // namespace

morva_tib* Store::add_table(uint32_t table_id, const char* vrf_name, const char* table_name,
                            uint32_t state) {
  WriteGuard guard(*this);
  if (!guard.held()) return nullptr;
  // A duplicate id fails before anything is allocated; the caller gets null, not the existing
  // record.
  if (!created() || find_table(table_id) != nullptr) return nullptr;
  auto* tib = static_cast<morva_tib*>(main_alloc_.alloc(sizeof(morva_tib)));
  if (tib == nullptr) return nullptr;
  tib->table_id = table_id;
  tib->state = state;
  if (!copy_name(tib->vrf_name, vrf_name) || !copy_name(tib->table_name, table_name)) {
    main_alloc_.free(tib, sizeof *tib);
    return nullptr;
  }
  tib->route_tree = owner::route_tree_create(main_alloc_);
  if (tib->route_tree == 0) {
    main_alloc_.free(tib, sizeof *tib);
    return nullptr;
  }
  // Linking comes last, so the earlier failures have nothing to unlink. A failed insert destroys
  // the route tree before freeing the record that holds its handle.
  if (!owner::avl_insert(&main_root()->tib_tree_head, tib, main_alloc_)) {
    owner::route_tree_destroy(tib->route_tree, main_alloc_);
    main_alloc_.free(tib, sizeof *tib);
    return nullptr;
  }
  return tib;
}

morva_tib* Store::find_table(uint32_t table_id) const {
  if (!created()) return nullptr;
  return static_cast<morva_tib*>(owner::avl_find(&main_root()->tib_tree_head, table_id));
}

bool Store::drop_route_tree(morva_tib* tib) {
  WriteGuard guard(*this);
  if (!guard.held()) return false;
  if (tib == nullptr || tib->route_tree == 0) return false;
  std::vector<Prefix> prefixes;
  // Prefixes are copied out first because the removals below change the tree being walked.
  pt_walk(tib->route_tree, &collect_prefix, &prefixes);
  for (const Prefix& prefix : prefixes) {
    if (!remove_route(tib, prefix)) {
      owner::route_tree_remove(tib->route_tree, prefix.addr, prefix.len, main_alloc_);
    }
  }
  owner::route_tree_destroy(tib->route_tree, main_alloc_);
  // Zero marks the tree as gone: a second call returns false, and remove_table skips the call.
  tib->route_tree = 0;
  tib->route_count = 0;
  return true;
}

bool Store::remove_table(uint32_t table_id) {
  WriteGuard guard(*this);
  if (!guard.held()) return false;
  morva_tib* tib = find_table(table_id);
  if (tib == nullptr) return false;
  if (tib->route_tree != 0) drop_route_tree(tib);
  for (morva_pib* pib = morva_pib_from_next_link(pib_root()->first_pib); pib != nullptr;
       pib = morva_pib_from_next_link(pib->next)) {
    remove_nib(pib, table_id);
  }
  owner::avl_remove(&main_root()->tib_tree_head, tib, main_alloc_);
  main_alloc_.free(tib, sizeof *tib);
  return true;
}

}  // namespace morva::store
