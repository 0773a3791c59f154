// Routes: one record per prefix in a table's route tree.
#include <cstring>
#include <set>
#include <vector>

#include "store/platform_owner.h"
#include "store/route_record.h"
#include "store/store.h"

namespace morva::store {

// A leaf whose route link is 0, as add_empty_leaf makes it, gives null just as a missing leaf
// does, so callers cannot tell the two apart here.
morva_rte* Store::find_route(const morva_tib* tib, const Prefix& prefix) const {
  if (tib == nullptr || tib->route_tree == 0) return nullptr;
  pt_leaf* leaf = owner::route_tree_find(tib->route_tree, prefix.addr, prefix.len);
  return leaf ? morva_link_to<morva_rte>(morva_leaf_route(leaf)) : nullptr;
}

// An existing route comes back unchanged and is not counted again. The guard is taken first, so
// the lookup and the insertion share one write hold.
morva_rte* Store::add_route(morva_tib* tib, const Prefix& prefix) {
  WriteGuard guard(*this);
  if (!guard.held()) return nullptr;
  if (tib == nullptr || tib->route_tree == 0 || prefix.len > 128) return nullptr;
  pt_leaf* leaf = owner::route_tree_find(tib->route_tree, prefix.addr, prefix.len);
  if (leaf != nullptr && morva_leaf_route(leaf) != 0) {
    return morva_link_to<morva_rte>(morva_leaf_route(leaf));
  }
  auto* record = static_cast<RouteRecord*>(main_alloc_.alloc(sizeof(RouteRecord)));
  if (record == nullptr) return nullptr;
  // route_home later reads the table from this link and the prefix from key and len. The allocator
  // zeroes the block, so the route's four list heads already start at 0.
  record->rte.reserved_0 = morva_ptr_link(tib);
  std::memcpy(record->key, prefix.addr, MORVA_IPV6_LEN);
  record->len = prefix.len;
  const morva_link link = morva_ptr_link(&record->rte);
  // The record is filled in before its link enters the tree. An empty leaf gets the link in place;
  // otherwise a leaf is inserted, and if that fails the record is given back and route_count stays
  // as it was.
  if (leaf != nullptr) {
    owner::leaf_set_route(leaf, link);
  } else if (owner::route_tree_insert(tib->route_tree, prefix.addr, prefix.len, link,
                                      main_alloc_) == nullptr) {
    main_alloc_.free(record, sizeof *record);
    return nullptr;
  }
  ++tib->route_count;
  return &record->rte;
}

// An unknown table id needs no check of its own: the other overload returns null for a null table.
morva_rte* Store::add_route(uint32_t table_id, const char* prefix_text) {
  Prefix prefix;
  if (!parse_prefix(prefix_text, &prefix)) return nullptr;
  return add_route(find_table(table_id), prefix);
}

// Calling this twice returns the same empty leaf, but a leaf that already carries a route gives
// null and is left alone. route_count does not move, since it counts routes and not leaves.
pt_leaf* Store::add_empty_leaf(morva_tib* tib, const Prefix& prefix) {
  WriteGuard guard(*this);
  if (!guard.held()) return nullptr;
  if (tib == nullptr || tib->route_tree == 0) return nullptr;
  if (pt_leaf* leaf = owner::route_tree_find(tib->route_tree, prefix.addr, prefix.len)) {
    return morva_leaf_route(leaf) == 0 ? leaf : nullptr;
  }
  return owner::route_tree_insert(tib->route_tree, prefix.addr, prefix.len, 0, main_alloc_);
}

// Either output may be null. The route must be the first member of a RouteRecord, as add_route
// makes it, because key and len are read from beyond the morva_rte.
bool Store::route_home(const morva_rte* rte, morva_tib** tib, Prefix* prefix) const {
  if (rte == nullptr || rte->reserved_0 == 0) return false;
  const RouteRecord* record = route_record(rte);
  if (tib != nullptr) *tib = morva_link_to<morva_tib>(rte->reserved_0);
  if (prefix != nullptr) {
    std::memcpy(prefix->addr, record->key, MORVA_IPV6_LEN);
    prefix->len = record->len;
  }
  return true;
}

// Leaves the route's own record to the caller. A path on both a route list and a contribution's
// chain is met twice, so two such paths give four visits but two entries in the set.
void Store::free_route_records(morva_rte* rte) {
  // A low-level fixture may have chained paths that sit on no list, or listed paths that no
  // contribution holds; every record reachable from the route goes exactly once.
  std::set<morva_nh*> paths;
  for (morva_link list : {rte->paths, rte->mpaths}) {
    for (auto* nh = morva_link_to<morva_nh>(list); nh; nh = morva_link_to<morva_nh>(nh->next)) {
      paths.insert(nh);
    }
  }
  for (morva_link list : {rte->clients, rte->mclients}) {
    auto* c = morva_link_to<morva_rte_nib>(list);
    while (c != nullptr) {
      for (auto* nh = morva_link_to<morva_nh>(c->nh_list); nh;
           nh = morva_link_to<morva_nh>(nh->client_next)) {
        paths.insert(nh);
      }
      // The link must be read while the contribution still exists.
      auto* next = morva_link_to<morva_rte_nib>(c->next);
      free_contribution(c);
      c = next;
    }
  }
  // Paths go last because both walks above read next and client_next from them.
  for (morva_nh* nh : paths) free_path_records(nh);
  rte->paths = rte->mpaths = rte->clients = rte->mclients = 0;
}

bool Store::remove_route(morva_tib* tib, const Prefix& prefix) {
  WriteGuard guard(*this);
  if (!guard.held()) return false;
  if (tib == nullptr || tib->route_tree == 0) return false;
  pt_leaf* leaf = owner::route_tree_find(tib->route_tree, prefix.addr, prefix.len);
  if (leaf == nullptr) return false;
  if (auto* rte = morva_link_to<morva_rte>(morva_leaf_route(leaf))) {
    // Unhook the route from the tree before freeing it, so no reader finds a half-freed route.
    owner::leaf_set_route(leaf, 0);
    free_route_records(rte);
    // The size must be the 48 bytes add_route asked for, not that of morva_rte, because it selects
    // the free list.
    main_alloc_.free(route_record(rte), sizeof(RouteRecord));
    --tib->route_count;
  }
  // An empty leaf is removed too, without lowering route_count.
  return owner::route_tree_remove(tib->route_tree, prefix.addr, prefix.len, main_alloc_);
}

}  // namespace morva::store
