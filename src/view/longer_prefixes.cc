// Whether a table holds, from a prefix on, a route with a usable best path.
#include <morva/morva.h>

#include "core/reader_lock.h"
#include "platform/tree/patricia.h"
#include "view/record_links.h"

namespace {

// Lives in morva_more_specific's frame; the callback only sets `found`.
struct more_specific_ctx {
  uint32_t multicast;
  uint32_t skip_discard;
  uint32_t found;
};

// Examines one route and sets ctx->found at the first path that counts. A leaf without a route, or
// a route with no such path, returns 0 and leaves found as it was.
int morva_more_specific_leaf(pt_leaf* leaf, void* arg) {
  auto* ctx = static_cast<more_specific_ctx*>(arg);
  if (!leaf) return 0;
  const morva_rte* route = morva_leaf_rte(leaf);
  if (!route) return 0;
  // A multicast query reads the multicast paths just for routes that have some; with mbest_count 0
  // the same query falls back to the route's unicast paths.
  const int multicast = ctx->multicast && route->mbest_count ? 1 : 0;
  // The cursor and the remaining count carry the iteration from call to call, so both must start
  // empty for each route.
  morva_nh* cursor = nullptr;
  uint8_t remaining = 0;
  while (morva_get_each_nh_data(route, &cursor, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, &remaining, nullptr, multicast)) {
    // Without skip_discard the first path of any sort is enough; with it, a route whose paths are
    // all discard hops does not count.
    if (!ctx->skip_discard || !morva_is_discard_hop(cursor)) {
      ctx->found = 1;
      return 1;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

MORVA_API int morva_more_specific(uint32_t table_id, const uint8_t* addr, uint32_t length,
                                  int multicast, int skip_discard) {
  if (!morva_api) return 0;
  more_specific_ctx ctx{multicast ? 1u : 0u, skip_discard ? 1u : 0u, 0u};
  // The bracket opens before the table lookup and lasts until return, because the table, tree and
  // routes are valid only under the reader lock.
  morva::reader_bracket bracket;
  const morva_tib* tib = morva_get_tib_by_tid(table_id);
  if (!tib || !tib->route_tree) return 0;
  (void)pt_walk_after_match(tib->route_tree, addr, length, morva_more_specific_leaf, &ctx);
  // The answer is read from the context, and the walk's own result is ignored. An unknown table
  // has already returned 0.
  return static_cast<int>(ctx.found);
}

MORVA_API int morva_unicast_more_specific(uint32_t table_id, const uint8_t* addr, uint32_t length,
                                          int skip_discard) {
  return morva_more_specific(table_id, addr, length, 0, skip_discard);
}

MORVA_API int morva_multicast_more_specific(uint32_t table_id, const uint8_t* addr, uint32_t length,
                                            int skip_discard) {
  return morva_more_specific(table_id, addr, length, 1, skip_discard);
}

}  // extern "C"
