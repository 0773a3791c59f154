// Longest-match lookups of many addresses in one table.  The tree's bulk lookup keeps many
// descents in flight; the routes they end at are then read in one pass over the batch.  Those
// reads do not depend on each other, so the processor overlaps their misses by itself: a pass
// of prefetches before it costs more on addresses that miss than it wins on those that hit.
// An address whose most specific leaf has no usable route, or a link-local one, takes the
// single lookup instead, so that every answer is the one morva_get_best_route gives.
#include <morva/morva.h>

#include "core/reader_lock.h"
#include "platform/tree/patricia.h"
#include "view/record_links.h"
#include "view/table_cache.h"

namespace {

constexpr uint32_t kAddressBytes = 16;
// Addresses whose leaves and routes are read in one pass: enough to overlap their misses,
// small enough for the frame.
constexpr uint32_t kBatch = 64;

bool morva_route_usable(const morva_rte* rte) {
  return (rte->best_count | rte->mbest_count) != 0;
}

// Looks up addrs[0..n) (n <= kBatch) in the tree; 0 for no tree.  Result: routes found.
uint32_t morva_best_routes_batch(uint32_t table_id, morva_link tree, const uint8_t* addrs,
                                 uint32_t n, morva_rte** routes, uint8_t* lengths) {
  pt_match matches[kBatch];
  if (tree != 0) {
    pt_lookup_bulk(tree, addrs, n, matches);
  } else {
    for (uint32_t i = 0; i < n; i++) matches[i] = pt_match{};
  }
  uint32_t found = 0;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t* addr = addrs + kAddressBytes * i;
    uint8_t length = 0;
    morva_rte* rte = morva_link_to<morva_rte>(matches[i].route);
    if (morva_is_link_local(addr) ||
        (matches[i].leaf != nullptr && (!rte || !morva_route_usable(rte)))) {
      rte = morva_get_best_route(table_id, addr, nullptr, &length);
    } else if (rte != nullptr) {
      length = static_cast<uint8_t>(matches[i].length);
    }
    routes[i] = rte;
    if (lengths) lengths[i] = rte ? length : 0;
    found += rte != nullptr;
  }
  return found;
}

}  // namespace

extern "C" {

MORVA_API uint32_t morva_get_best_routes(uint32_t table_id, const uint8_t* addrs, uint32_t n,
                                         morva_rte** routes, uint8_t* lengths) {
  if (!morva_api || !addrs || !routes) return 0;
  morva::reader_bracket bracket;
  const morva_tib* tib = morva_tib_by_tid(table_id);
  morva_link tree = tib ? tib->route_tree : 0;
  uint32_t found = 0;
  for (uint32_t at = 0; at < n; at += kBatch) {
    uint32_t m = n - at < kBatch ? n - at : kBatch;
    found += morva_best_routes_batch(table_id, tree, addrs + kAddressBytes * at, m, routes + at,
                                     lengths ? lengths + at : nullptr);
  }
  return found;
}

}  // extern "C"
