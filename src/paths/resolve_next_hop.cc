// Resolution of a next-hop address to the interface, gateway and table that reach it.
#include <morva/morva.h>

#include <cstring>

#include "core/reader_lock.h"
#include "paths/path_common.h"
#include "view/record_links.h"
#include "view/table_cache.h"

using morva::paths::entry_nh;
using morva::paths::entry_via;
using morva::paths::nh_info_of;

namespace {

// gateway is borrowed, from a RIB record or from the caller's own prefix, so it is copied out
// before the reader bracket ends.
struct resolved_answer {
  uint32_t iod;
  const uint8_t* gateway;
  uint32_t table_id;
};

// The answer an entry gives.  A recursive path's table is the one its next hop is resolved in.
bool morva_answer_from_entry(const morva_rte* route, const morva_resolved& entry,
                             const uint8_t* asked, resolved_answer* out) {
  const morva_nh* nh = entry_nh(entry);
  const morva_nh_info* info = nh_info_of(nh);
  if (!info) return false;
  if (const morva_resolution* via = entry_via(entry)) {
    // The table is kept in the entry, not in the resolution, so without an entry no complete
    // answer can be given.
    const auto* rnh_entry = morva_link_to<const morva_rnh_entry>(info->u.recursive.rnh_entry);
    if (!rnh_entry) return false;
    *out = {via->iod, via->fwd_addr, rnh_entry->table_id};
    return true;
  }
  // An attached route's own address is its next hop.
  const uint8_t* gateway = morva_is_route_attached(route) ? asked : info->u.gateway;
  *out = {info->iod, gateway, static_cast<uint32_t>(nh->nh_table_id)};
  return true;
}

// Must run inside the caller's reader bracket. The outputs are optional and are written only on
// success.
bool morva_resolve_locked(uint32_t table_id, const morva_prefix_arg* prefix, uint32_t* iod_out,
                          uint8_t* gateway_out, uint32_t* table_out) {
  const morva_tib* tib = morva_tib_by_tid(table_id);
  if (!tib || !tib->route_tree) return false;
  const uint8_t* key = nullptr;
  uint8_t key_len = 0;
  const morva_rte* route =
      morva_get_best_unicast_route(tib, prefix->addr, prefix->length, &key, &key_len);
  if (!route) return false;
  if (morva_check_route_has_v4_best_nh(route)) return false;

  morva::paths::resolved_array entries(route);
  if (!entries.valid()) return false;
  const int32_t n = entries.flatten(route, MORVA_RESOLVE_UNICAST);
  // The first entry that is not a discard hop answers; no hash spreads the choice. For a discard
  // hop followed by two usable entries, the second of the three is taken. An n of 0 or less skips
  // the loop and fails.
  for (int32_t i = 0; i < n; ++i) {
    if (morva_is_discard_hop(entry_nh(entries[i]))) continue;
    resolved_answer answer;
    // An entry that can give no answer ends the lookup; later entries are not tried.
    if (!morva_answer_from_entry(route, entries[i], prefix->addr, &answer)) return false;
    if (iod_out) *iod_out = answer.iod;
    if (gateway_out) std::memcpy(gateway_out, answer.gateway, MORVA_IPV6_LEN);
    if (table_out) *table_out = answer.table_id;
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

MORVA_API int morva_resolve_next_hop(uint32_t table_id, const morva_prefix_arg* prefix,
                                     uint32_t* iod_out, uint8_t* gateway_out, uint32_t* table_out) {
  // A link-local address is unique only on its own link, so a table lookup could not tell which
  // interface is meant. It is refused before the bracket is entered.
  if (!prefix || morva_is_link_local(prefix->addr)) return 0;
  morva::reader_bracket bracket;
  return morva_resolve_locked(table_id, prefix, iod_out, gateway_out, table_out) ? 1 : 0;
}

}  // extern "C"
