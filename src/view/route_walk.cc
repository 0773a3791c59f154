// Ordered walks over a table's route tree, the own-routes test, and the route count.  Each walk
// holds the reader lock for its whole run; the visitor runs under it.
#include <morva/morva.h>
#include <string.h>

#include "core/reader_lock.h"
#include "platform/sched/sched.h"
#include "platform/tree/patricia.h"
#include "view/range_check.h"
#include "view/record_links.h"

namespace {

struct morva_walk_ctx {
  const morva_pib* client;
  uint32_t table_id;
  int own_routes;
  morva_route_visitor visitor;
  void* arg;
  uint8_t start_prefix[MORVA_IPV6_LEN];  // after-prefix walks only
  uint8_t start_length;
};

// Steps shared by both adapters: skip routes the client has no part in when asked to.  Returns
// false when the leaf is to be passed over; otherwise fills the leaf's key.
bool morva_walk_take(const pt_leaf* leaf, const morva_walk_ctx& ctx, morva_rte** rte,
                     const uint8_t** key, uint16_t* length) {
  *rte = morva_leaf_rte(leaf);
  if (ctx.own_routes && !morva_is_pib_on_route(*rte, ctx.client, ctx.table_id)) return false;
  *key = nullptr;
  *length = 0;
  if (leaf) (void)pt_get_key(leaf, key, length);
  return true;
}

// The tree keys on masked prefixes, so a start prefix given with host bits must be compared in
// its masked form, or the start itself would be handed to the visitor.
void morva_copy_masked_prefix(uint8_t* out, const uint8_t* addr, uint32_t length) {
  memcpy(out, addr, MORVA_IPV6_LEN);
  for (uint32_t byte = 0; byte < MORVA_IPV6_LEN; ++byte) {
    const uint32_t first_bit = byte * 8;
    if (length >= first_bit + 8) continue;
    out[byte] &= length > first_bit ? static_cast<uint8_t>(0xFF00u >> (length - first_bit)) : 0;
  }
}

int morva_visit(const morva_walk_ctx& ctx, morva_rte* rte, const uint8_t* key, uint16_t length) {
  return ctx.visitor(rte, key, static_cast<uint8_t>(length), ctx.arg) ? 1 : 0;
}

int morva_route_adapter(pt_leaf* leaf, void* opaque) {
  const auto& ctx = *static_cast<const morva_walk_ctx*>(opaque);
  morva_rte* rte;
  const uint8_t* key;
  uint16_t length;
  if (!morva_walk_take(leaf, ctx, &rte, &key, &length)) return 0;
  return morva_visit(ctx, rte, key, length);
}

// The tree may hand out the start prefix itself; it is never visited.
int morva_after_prefix_adapter(pt_leaf* leaf, void* opaque) {
  const auto& ctx = *static_cast<const morva_walk_ctx*>(opaque);
  morva_rte* rte;
  const uint8_t* key;
  uint16_t length;
  if (!morva_walk_take(leaf, ctx, &rte, &key, &length)) return 0;
  if (length == ctx.start_length && key && memcmp(key, ctx.start_prefix, MORVA_IPV6_LEN) == 0) {
    return 0;
  }
  return morva_visit(ctx, rte, key, length);
}

// The table's route tree for a walk over a client's view, or 0 when the client is not a PIB of
// the PIB segment or the table has no tree.  Called under the reader lock.
morva_link morva_walk_tree(const morva_pib* client, uint32_t table_id) {
  if (!morva_pib_in_segment(client)) return 0;
  const morva_tib* tib = morva_get_tib_by_tid(table_id);
  return tib ? tib->route_tree : 0;
}

}  // namespace

extern "C" {

MORVA_API morva_rte_nib* morva_is_pib_on_route(const morva_rte* rte, const morva_pib* client,
                                               uint32_t table_id) {
  if (!morva_api || !rte || !client) return nullptr;
  if (!morva_pib_in_segment(client) || !morva_rte_in_segment(rte)) return nullptr;
  const morva_nib* nib = morva_get_nib_by_tid(client, table_id);
  if (!nib) return nullptr;
  morva_link side = (nib->flags & MORVA_NIB_FLAG_MULTICAST) ? rte->mclients : rte->clients;
  const morva_link want = morva_ptr_link(client);
  for (auto* contrib = morva_link_to<morva_rte_nib>(side); contrib;
       contrib = morva_link_to<morva_rte_nib>(contrib->next)) {
    const auto* owner = morva_link_to<const morva_nib>(contrib->nib);
    if (owner && owner->pib == want) return contrib;
  }
  return nullptr;
}

MORVA_API void morva_get_each_route(const morva_pib* client, uint32_t table_id, int own_routes,
                                    morva_route_visitor visitor, void* arg) {
  if (!morva_api || !client || !visitor) return;
  morva::reader_bracket bracket;
  morva_link tree = morva_walk_tree(client, table_id);
  if (!tree) return;
  morva_walk_ctx ctx{client, table_id, own_routes, visitor, arg, {}, 0};
  (void)pt_walk(tree, morva_route_adapter, &ctx);
}

MORVA_API void morva_get_each_route_after_prefix(const morva_pib* client, uint32_t table_id,
                                                 const uint8_t* addr, uint32_t length,
                                                 int own_routes, morva_route_visitor visitor,
                                                 void* arg) {
  if (!morva_api || !client || !visitor || !addr) return;
  morva::reader_bracket bracket;
  morva_link tree = morva_walk_tree(client, table_id);
  if (!tree) return;
  morva_walk_ctx ctx{client, table_id, own_routes, visitor, arg, {}, static_cast<uint8_t>(length)};
  morva_copy_masked_prefix(ctx.start_prefix, addr, length);
  (void)pt_walk_after_match(tree, addr, length, morva_after_prefix_adapter, &ctx);
}

MORVA_API int morva_get_first_route(const morva_pib* client, uint32_t table_id, int own_routes,
                                    morva_route_visitor visitor, void* arg) {
  if (!morva_api || !client || !visitor) return 0;
  morva::reader_bracket bracket;
  morva_link tree = morva_walk_tree(client, table_id);
  if (!tree) return 0;
  uint8_t key[MORVA_IPV6_LEN] = {};
  uint16_t length = 0;
  pt_leaf* leaf = pt_get_first_node(tree, key, &length, nullptr);
  if (!leaf) return 0;
  morva_walk_ctx ctx{client, table_id, own_routes, visitor, arg, {}, 0};
  (void)morva_route_adapter(leaf, &ctx);
  return 1;
}

MORVA_API int morva_get_next_route(const morva_pib* client, uint32_t table_id, int own_routes,
                                   uint8_t* addr, uint32_t length, morva_route_visitor visitor,
                                   void* arg) {
  if (!morva_api || !client || !visitor || !addr) return 0;
  morva::reader_bracket bracket;
  morva_link tree = morva_walk_tree(client, table_id);
  if (!tree) return 0;
  uint16_t current_length = static_cast<uint16_t>(length);
  pt_leaf* leaf = pt_get_next_node(tree, addr, &current_length, nullptr);
  if (!leaf) return 0;
  morva_walk_ctx ctx{client, table_id, own_routes, visitor, arg, {}, 0};
  (void)morva_route_adapter(leaf, &ctx);
  return 1;
}

// The lock is kept across the cooperative yields; the cursor is dropped after each, so the next
// step finds its place again from the key alone.
MORVA_API uint32_t morva_get_route_number(uint32_t table_id) {
  if (!morva_api) return 0;
  uint8_t key[MORVA_IPV6_LEN] = {};
  uint16_t length = 0;
  uint32_t cursor[2] = {0, 0};
  morva::reader_bracket bracket;
  const morva_tib* tib = morva_get_tib_by_tid(table_id);
  if (!tib || !tib->route_tree) return 0;
  uint32_t count = 0;
  // Bounded, so that a tree torn under an evicted hold cannot keep the count going round.
  uint64_t steps = pt_walk_bound(tib->route_tree);
  for (pt_leaf* leaf = pt_get_first_node(tib->route_tree, key, &length, cursor);
       leaf && steps > 0; leaf = pt_get_next_node(tib->route_tree, key, &length, cursor), --steps) {
    if (morva_get_route(table_id, key, length & 0xFF)) ++count;
    if (tsp_should_sched_yield()) {
      tsp_sched_yield();
      cursor[0] = cursor[1] = 0;
    }
  }
  return count;
}

}  // extern "C"
