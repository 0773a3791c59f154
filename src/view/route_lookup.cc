// Exact and longest-match route lookups.  They read the tree under the caller's hold of the
// reader lock; only their table lookup takes it (nested) for itself.
#include <morva/morva.h>
#include <string.h>

#include "platform/tree/patricia.h"
#include "view/record_links.h"
#include "view/table_cache.h"

namespace {

constexpr uint32_t kFullLength = 128;
constexpr int kExactMatch = 1;

// The covering leaves from the most specific down, for the first route that qualifies.
template <class Qualifies>
[[gnu::noinline]] bool morva_scan_covering(morva_link tree, const uint8_t* addr, uint32_t length,
                                           Qualifies qualifies, pt_match* match) {
  pt_leaf* leaves[PT_MAX_COVERING];
  uint32_t count = 0;
  (void)pt_lookup_return_leafs(tree, addr, length, leaves, &count);
  if (count > PT_MAX_COVERING) count = PT_MAX_COVERING;
  for (uint32_t i = count; i-- > 0;) {
    morva_rte* rte = morva_leaf_rte(leaves[i]);
    if (rte && qualifies(rte)) {
      *match = pt_match{leaves[i], morva_leaf_route(leaves[i]), morva_leaf_len(leaves[i])};
      return true;
    }
  }
  return false;
}

// The most specific covering route that qualifies, into *match.  Most lookups end at the most
// specific covering leaf, whose route link the tree gives without reading the leaf.  When that
// route does not qualify, the covering leaves are scanned from the most specific down and the
// first route that qualifies is taken, so a longer prefix that the server keeps without usable
// paths is passed over in favour of a shorter one.  Inline into each lookup, so that the common
// answer costs no frame of its own: what runs between two lookups' reads of the tree narrows how
// far the processor overlaps them.
template <class Qualifies>
[[gnu::always_inline]] inline bool morva_longest_match(morva_link tree, const uint8_t* addr,
                                                      uint32_t length, Qualifies qualifies,
                                                      pt_match* match) {
  if (!pt_lookup_match(tree, addr, length, match)) return false;
  const morva_rte* first = morva_link_to<const morva_rte>(match->route);
  if (first && qualifies(first)) [[likely]]
    return true;
  return morva_scan_covering(tree, addr, length, qualifies, match);
}

morva_link morva_tree_of(const morva_tib* tib) {
  return tib ? tib->route_tree : 0;
}

}  // namespace

extern "C" {

MORVA_API morva_rte* morva_get_route(uint32_t table_id, const uint8_t* addr, uint32_t length) {
  if (!morva_api || !addr) return nullptr;
  morva_link tree = morva_tree_of(morva_tib_by_tid(table_id));
  if (!tree) return nullptr;
  return morva_leaf_rte(pt_lookup(tree, addr, length, kExactMatch));
}

MORVA_API morva_rte* morva_get_best_route_for_prefix(uint32_t table_id, const uint8_t* addr,
                                                     uint32_t length, uint8_t* prefix_out,
                                                     uint8_t* length_out) {
  if (!morva_api || !addr) return nullptr;
  // Link-local addresses are answered from the default table whatever table is asked for.
  const morva_tib* tib = morva_is_link_local(addr)
                             ? morva_get_tib_by_name(morva_def_rctxt_name, morva_def_table_name)
                             : morva_tib_by_tid(table_id);
  morva_link tree = morva_tree_of(tib);
  if (!tree) return nullptr;
  pt_match match;
  if (!morva_longest_match(tree, addr, length, [](const morva_rte* rte) {
        return (rte->best_count | rte->mbest_count) != 0;
      }, &match)) {
    return nullptr;
  }
  if (prefix_out) {
    const uint8_t* key = nullptr;
    (void)pt_get_key(match.leaf, &key, nullptr);
    memcpy(prefix_out, key, MORVA_IPV6_LEN);
  }
  if (length_out) *length_out = static_cast<uint8_t>(match.length);
  return morva_link_to<morva_rte>(match.route);
}

MORVA_API morva_rte* morva_get_best_route(uint32_t table_id, const uint8_t* addr,
                                          uint8_t* prefix_out, uint8_t* length_out) {
  return morva_get_best_route_for_prefix(table_id, addr, kFullLength, prefix_out, length_out);
}

MORVA_API morva_rte* morva_get_best_unicast_route(const morva_tib* tib, const uint8_t* addr,
                                                  uint32_t length, const uint8_t** key_out,
                                                  uint8_t* length_out) {
  morva_link tree = morva_tree_of(tib);
  if (!tree || !addr || !key_out || !length_out) return nullptr;
  pt_match match;
  if (!morva_longest_match(tree, addr, length,
                           [](const morva_rte* rte) { return rte->best_count != 0; }, &match)) {
    return nullptr;
  }
  (void)pt_get_key(match.leaf, key_out, nullptr);
  *length_out = static_cast<uint8_t>(match.length);
  return morva_link_to<morva_rte>(match.route);
}

MORVA_API morva_rte* morva_get_best_direct_route(uint32_t table_id, const uint8_t* addr) {
  if (!morva_api || !addr) return nullptr;
  morva_link tree = morva_tree_of(morva_tib_by_tid(table_id));
  if (!tree) return nullptr;
  pt_match match;
  if (!morva_longest_match(tree, addr, kFullLength, [](const morva_rte* rte) {
        return morva_is_route_direct(rte) != 0;
      }, &match)) {
    return nullptr;
  }
  return morva_link_to<morva_rte>(match.route);
}

}  // extern "C"
