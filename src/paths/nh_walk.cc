// Cursor walks over one route's paths: its best paths, or one client's paths.
#include <morva/morva.h>

#include <cstring>

#include "paths/path_common.h"
#include "view/record_links.h"

using morva::paths::nh_info_of;

namespace {

// Both callers have checked that the path has an rnh before they use this, which is when
// u.recursive is the part of nh_info to read. A null info gives a null entry.
const morva_rnh_entry* rnh_entry_of(const morva_nh_info* info) {
  return info ? morva_link_to<const morva_rnh_entry>(info->u.recursive.rnh_entry) : nullptr;
}

// A null out is skipped, so callers ask only for the values they want. T is deduced from both
// arguments and they must agree exactly, hence the 0u and uint8_t{0} at the calls.
template <class T>
void put(T* out, T value) {
  if (out) *out = value;
}

// A null addr writes sixteen zero bytes instead of leaving the output alone, so an address from
// the previous step of a walk can't be mistaken for this path's.
void put_addr(uint8_t* out, const uint8_t* addr) {
  if (!out) return;
  if (addr) {
    std::memcpy(out, addr, MORVA_IPV6_LEN);
  } else {
    std::memset(out, 0, MORVA_IPV6_LEN);
  }
}

// A recursive path reports its next hop and that next hop's current interface (0 while
// unresolved); a direct path its own gateway and interface.
void morva_deliver_best_path(const morva_nh* nh, uint8_t* gateway_out, uint32_t* iod_out) {
  const morva_nh_info* info = nh_info_of(nh);
  if (nh->rnh) {
    const morva_rnh_entry* entry = rnh_entry_of(info);
    put_addr(gateway_out, entry ? entry->addr : nullptr);
    const auto* res = entry ? morva_link_to<const morva_resolution>(entry->resolution) : nullptr;
    put(iod_out, res ? res->iod : 0u);
    return;
  }
  put_addr(gateway_out, info ? info->u.gateway : nullptr);
  put(iod_out, info ? info->iod : 0u);
}

// Clients are told apart by the address of their morva_pib, not by its contents.
bool owned_by(const morva_nh* nh, const morva_pib* pib) {
  return morva_path_owner(nh) == pib;
}

// A client's paths into the same other table are one next hop to the client: after a table path,
// the walk passes over the client's further table paths into that same table.  After any other
// path the repeat key is 0, which passes over table paths with table id 0.
const morva_nh* morva_next_client_path(const morva_pib* pib, const morva_rte* route,
                                       const morva_nh* cursor) {
  if (!cursor) {
    // The client's multicast flag matters only here. Later steps follow next from the cursor and
    // so stay on the list the walk began on.
    const morva_link head = (pib->flags & MORVA_PIB_FLAG_MULTICAST) ? route->mpaths : route->paths;
    for (const morva_nh* nh = morva_nh_at(head); nh; nh = morva_nh_at(nh->next))
      if (owned_by(nh, pib)) return nh;
    return nullptr;
  }
  // Only the path under the cursor is compared, not all those returned before. If a client's table
  // paths lead to tables 7, 7, 9 and 7, the walk returns 7, passes the second 7, returns 9, and
  // then returns the last 7 because the key is 9 by that time.
  const int32_t repeat_key = (cursor->flags & MORVA_NH_FLAG_TABLE) ? cursor->nh_table_id : 0;
  for (const morva_nh* nh = morva_nh_at(cursor->next); nh; nh = morva_nh_at(nh->next)) {
    if (!owned_by(nh, pib)) continue;
    if ((nh->flags & MORVA_NH_FLAG_TABLE) && nh->nh_table_id == repeat_key) continue;
    return nh;
  }
  return nullptr;
}

// Steps the client's cursor; false at the end, with the cursor left where it was.
bool morva_step_client_cursor(const morva_pib* pib, const morva_rte* route, morva_nh** cursor) {
  const morva_nh* nh = morva_next_client_path(pib, route, *cursor);
  // As the cursor is not set to null, a further call on an unchanged list searches on from the
  // last path and fails again; it does not restart the walk.
  if (!nh) return false;
  *cursor = const_cast<morva_nh*>(nh);
  return true;
}

}  // namespace

extern "C" {

// The caller starts with a null *cursor and hands back the same cursor and remaining on each call,
// stopping at the first 0. The first call sets remaining to the route's count of best paths. The
// multicast argument picks the list and count on that call only.
MORVA_API int morva_get_each_nh_data(const morva_rte* route, morva_nh** cursor,
                                     uint8_t* gateway_out, uint32_t* iod_out, uint32_t* attr_out,
                                     uint8_t* distance_out, uint32_t* metric_out,
                                     uint32_t* flag0200_out, uint8_t* remaining,
                                     morva_pib** pib_out, int multicast) {
  if (!morva_api || !route || !cursor || !remaining) return 0;
  const morva_nh* candidate;
  if (!*cursor) {
    candidate = morva_nh_at(multicast ? route->mpaths : route->paths);
    *remaining = multicast ? route->mbest_count : route->best_count;
  } else {
    candidate = morva_nh_at((*cursor)->next);
    if (!candidate) return 0;
  }
  // Stepped-over paths do not use up the count.
  while (candidate && (candidate->flags & MORVA_NH_FLAG_STEPPED_OVER))
    candidate = morva_nh_at(candidate->next);
  // Reached when the list is empty or only stepped-over paths were left. A null cursor also means
  // start, so calling again after this 0 would begin a new walk.
  if (!candidate) {
    *cursor = nullptr;
    return 0;
  }
  *cursor = const_cast<morva_nh*>(candidate);
  // The value before the decrement decides. With two best paths the first two calls see 2 and 1
  // and deliver; the third sees 0 and ends the walk, even if the list goes on with paths that are
  // not best.
  const uint8_t left = *remaining;
  *remaining = static_cast<uint8_t>(left - 1);
  if (left == 0) return 0;

  morva_deliver_best_path(candidate, gateway_out, iod_out);
  put(attr_out, candidate->nh_attr);
  put(distance_out, candidate->distance);
  put(metric_out, candidate->metric);
  // The masked bit itself is delivered, not 1, so callers test for nonzero.
  put(flag0200_out, static_cast<uint32_t>(candidate->flags & MORVA_NH_FLAG_HELD));
  put(pib_out, const_cast<morva_pib*>(morva_path_owner(candidate)));
  return 1;
}

// Each call moves the cursor to the client's next path, starting from a null *cursor. When 0 is
// returned no output has been touched; when 1 is returned every output that isn't null is written,
// with zeros for what this sort of path lacks.
MORVA_API int morva_get_each_nh_data_for_pib_v2(
    const morva_pib* pib, const morva_rte* route, morva_nh** cursor, uint8_t* gateway_out,
    int32_t* nh_table_id_out, uint32_t* iod_out, uint16_t* flags_out, void** nhlfe_out,
    uint32_t* attr_out, uint8_t* distance_out, uint32_t* metric_out, uint8_t* rnh_out,
    uint8_t* rnh_len_out, uint32_t* flag0200_out, uint8_t* recursive_byte_out) {
  if (!morva_api || !pib || !route || !cursor) return 0;
  if (!morva_step_client_cursor(pib, route, cursor)) return 0;
  const morva_nh* nh = *cursor;
  const morva_nh_info* info = nh_info_of(nh);
  const auto* rnh = morva_link_to<const morva_rnh>(nh->rnh);
  // Tested before rnh, so a path that has both is reported as a table path. Its target is found in
  // nh_table_id_out.
  if (nh->flags & MORVA_NH_FLAG_TABLE) {
    // A table path leads into another table and has no next hop of its own.
    put_addr(gateway_out, nullptr);
    put(iod_out, 0u);
    put(recursive_byte_out, uint8_t{0});
    put_addr(rnh_out, nullptr);
    put(rnh_len_out, uint8_t{0});
  } else if (rnh) {
    // The gateway comes from the entry and rnh_out from the path's own rnh record, so rnh_out is
    // filled even when there is no entry and the gateway is all zero.
    const morva_rnh_entry* entry = rnh_entry_of(info);
    put_addr(gateway_out, entry ? entry->addr : nullptr);
    // Unlike morva_get_each_nh_data, this walk reports 0 for a recursive path even when its next
    // hop is resolved.
    put(iod_out, 0u);
    put(recursive_byte_out, info ? info->u.recursive.recursive_byte : uint8_t{0});
    put_addr(rnh_out, rnh->addr);
    put(rnh_len_out, rnh->prefix_len);
  } else {
    put_addr(gateway_out, info ? info->u.gateway : nullptr);
    put(iod_out, info ? info->iod : 0u);
    put(recursive_byte_out, uint8_t{0});
    put_addr(rnh_out, nullptr);
    put(rnh_len_out, uint8_t{0});
  }
  put(attr_out, nh->nh_attr);
  put(distance_out, nh->distance);
  put(metric_out, nh->metric);
  put(flag0200_out, static_cast<uint32_t>(nh->flags & MORVA_NH_FLAG_HELD));
  put(nh_table_id_out, nh->nh_table_id);
  put(flags_out, nh->flags);
  put(nhlfe_out, morva_nh_nhlfe_get(nh));
  return 1;
}

// The same walk without the recursive byte: the null passed last is skipped by put.
MORVA_API int morva_get_each_nh_data_for_pib(const morva_pib* pib, const morva_rte* route,
                                             morva_nh** cursor, uint8_t* gateway_out,
                                             int32_t* nh_table_id_out, uint32_t* iod_out,
                                             uint16_t* flags_out, void** nhlfe_out,
                                             uint32_t* attr_out, uint8_t* distance_out,
                                             uint32_t* metric_out, uint8_t* rnh_out,
                                             uint8_t* rnh_len_out, uint32_t* flag0200_out) {
  return morva_get_each_nh_data_for_pib_v2(pib, route, cursor, gateway_out, nh_table_id_out,
                                           iod_out, flags_out, nhlfe_out, attr_out, distance_out,
                                           metric_out, rnh_out, rnh_len_out, flag0200_out, nullptr);
}

// Steps a cursor by the same rules as the walks above. A caller that wants both the bandwidth and
// the other data of a path needs a cursor for each, since one shared between them would advance
// twice.
MORVA_API int morva_get_nh_data_link_bw(const morva_pib* pib, const morva_rte* route,
                                        morva_nh** cursor, uint32_t* link_bw_out) {
  if (!morva_api || !pib || !route || !cursor) return 0;
  if (!morva_step_client_cursor(pib, route, cursor)) return 0;
  put(link_bw_out, (*cursor)->link_bw);
  return 1;
}

}  // extern "C"
