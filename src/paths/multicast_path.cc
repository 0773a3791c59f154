// Multicast reverse-path lookup and the attribute rows of a source's route.
#include <morva/morva.h>

#include <cstdio>
#include <cstring>

#include "core/reader_lock.h"
#include "paths/path_common.h"
#include "platform/intf/im.h"
#include "platform/ipv4/tarn.h"

using morva::paths::entry_iod;
using morva::paths::entry_nh;
using morva::paths::entry_via;
using morva::paths::nh_info_of;

namespace {

constexpr size_t kTextSize = 255;

struct mpath_args {
  uint32_t table_id;
  const uint8_t* src;
  const uint8_t* grp;
  uint8_t* gateway_out;
  uint32_t* iod_out;
  uint32_t* rpf_attr_out;
  uint32_t* distance_out;
  uint32_t* metric_out;
  uint8_t* route_type_out;
  int take_last;
  uint32_t hash_arg;
};

// The route a multicast source is reached by.  An attached route that is not itself direct
// stands for a network the source is on only through a direct route, so that one is taken.
// Why none was found goes into `text` when there is one.
int morva_get_route_for_multicast_source(uint32_t table_id, const uint8_t* src, uint8_t* match_out,
                                         uint8_t* match_len_out, morva_rte** route_out,
                                         char* text) {
  morva_rte* route = morva_get_best_route(table_id, src, match_out, match_len_out);
  *route_out = route;
  if (!route) {
    if (text)
      std::snprintf(text, kTextSize,
                    "morva_get_route_for_multicast_source:  tableId = %lu: No route found\n",
                    static_cast<unsigned long>(table_id));
    return 0;
  }
  if (!morva_is_route_attached(route) || morva_is_route_direct(route)) return 1;
  route = morva_get_best_direct_route(table_id, src);
  *route_out = route;
  if (route) return 1;
  if (text)
    std::snprintf(text, kTextSize,
                  "morva_get_route_for_multicast_source: tableId = %lu: No direct route found\n",
                  static_cast<unsigned long>(table_id));
  return 0;
}

// Several paths on one shared (not point-to-point) interface with no RPF attribute on the first
// leave the choice to the last of them; anything else is spread by the forwarding plane's hash.
bool morva_mpath_takes_last(const morva::paths::resolved_array& entries, int32_t n) {
  const uint32_t first_iod = entry_iod(entries[0]);
  int32_t same = 1;
  while (same < n && entry_iod(entries[same]) == first_iod) ++same;
  return same == n && !im_is_p2p(first_iod) && entry_nh(entries[0])->rpf_attr == 0;
}

int morva_get_mpath_next_hop(uint32_t best_count, const uint8_t* src, const uint8_t* grp,
                             int take_last, const morva_rte* route, uint32_t hash_arg,
                             const morva_nh** nh_out, const morva_resolution** via_out) {
  if (best_count == 0) return 0;
  morva::paths::resolved_array entries(route);
  if (!entries.valid()) return 0;
  const int32_t n = entries.flatten(route, MORVA_RESOLVE_MULTICAST);
  if (n <= 0) return 0;
  int32_t chosen = 0;
  if (n >= 2) {
    if (take_last || morva_mpath_takes_last(entries, n)) {
      chosen = n - 1;
    } else {
      // The group takes the first address slot and the source the second; no flow words.
      chosen = morva::paths::loadshare_index(grp, src, 0, 0, hash_arg, n);
      if (chosen < 0 || chosen >= n) {
        *nh_out = nullptr;
        *via_out = nullptr;
        return 0;
      }
    }
  }
  *nh_out = entry_nh(entries[chosen]);
  *via_out = entry_via(entries[chosen]);
  return 1;
}

int morva_get_mpath_internal(const mpath_args& a) {
  uint8_t match[MORVA_IPV6_LEN];
  uint8_t match_len = 0;
  morva_rte* route = nullptr;
  // Nobody reads the text of a failed reverse-path lookup, so none is written.
  if (!morva_get_route_for_multicast_source(a.table_id, a.src, match, &match_len, &route, nullptr))
    return 0;
  const morva_nh* nh = nullptr;
  const morva_resolution* via = nullptr;
  if (!morva_get_mpath_next_hop(route->mbest_count, a.src, a.grp, a.take_last, route, a.hash_arg,
                                &nh, &via) &&
      !morva_get_mpath_next_hop(route->best_count, a.src, a.grp, a.take_last, route, a.hash_arg,
                                &nh, &via))
    return 0;
  const morva_nh_info* info = nh_info_of(nh);
  if (!info) return 0;
  const bool v4 = morva_rt_path_is_v4_nh(nh->nh_table_id) != 0;
  if (via) {
    std::memcpy(a.gateway_out, v4 ? info->u.gateway : via->fwd_addr, MORVA_IPV6_LEN);
    *a.iod_out = via->iod;
  } else {
    // A source on an attached network is its own neighbour.
    std::memcpy(a.gateway_out, morva_is_route_attached(route) ? a.src : info->u.gateway,
                MORVA_IPV6_LEN);
    *a.iod_out = info->iod;
  }
  if (a.rpf_attr_out) *a.rpf_attr_out = nh->rpf_attr;
  if (a.distance_out) *a.distance_out = nh->distance;
  if (a.metric_out) *a.metric_out = nh->metric;
  if (a.route_type_out) *a.route_type_out = static_cast<uint8_t>(nh->route_type);
  return 1;
}

bool morva_has_attr(const morva_nh* nh) {
  return (nh->ext_flags & MORVA_NH_EXT_FLAG_ATTR) != 0;
}

// True when one of the first `count` paths of the list carries no attribute block.
bool morva_best_path_lacks_attr(morva_link link, uint32_t count) {
  for (uint32_t i = 0; i < count && link; ++i) {
    const auto* nh = morva_link_to<const morva_nh>(link);
    if (!morva_has_attr(nh)) return true;
    link = nh->next;
  }
  return false;
}

struct row_sink {
  morva_bl_row* rows;
  uint32_t capacity;
  uint32_t count;

  // Rows past the caller's capacity are counted but never written.
  morva_bl_row* next_row() { return rows && count < capacity ? &rows[count] : nullptr; }
};

void morva_add_attr_rows(morva_link contribution, row_sink* sink) {
  for (; contribution;) {
    const auto* rn = morva_link_to<const morva_rte_nib>(contribution);
    for (morva_link link = rn->nh_list; link;) {
      const auto* nh = morva_link_to<const morva_nh>(link);
      if (morva_has_attr(nh)) {
        const auto* tlv = morva_link_to<const morva_tlv>(nh->ext_attr);
        if (morva_bl_row* row = sink->next_row(); row && tlv) {
          row->length = tlv->length;
          std::memcpy(row->value, tlv->value, tlv->length);
        }
        ++sink->count;
      }
      link = nh->client_next;
    }
    contribution = rn->next;
  }
}

}  // namespace

extern "C" {

MORVA_API int morva_get_mpath(uint32_t table_id, const uint8_t* src, const uint8_t* grp,
                              uint8_t* gateway_out, uint32_t* iod_out, uint32_t* rpf_attr_out,
                              uint32_t* distance_out, uint32_t* metric_out, uint8_t* route_type_out,
                              int take_last, uint32_t hash_arg) {
  if (!morva_api || !gateway_out || !iod_out) return 0;
  std::memset(gateway_out, 0, MORVA_IPV6_LEN);
  *iod_out = 0;
  morva::paths::flow_locks locks;
  const mpath_args args{table_id,       src,          grp,          gateway_out,
                        iod_out,        rpf_attr_out, distance_out, metric_out,
                        route_type_out, take_last,    hash_arg};
  return morva_get_mpath_internal(args);
}

MORVA_API int morva_get_bl_internal(const void* lookup_rec, const uint8_t* src,
                                    uint32_t* row_count_out, morva_bl_row* rows,
                                    uint32_t row_capacity, char* text_buf) {
  if (!row_count_out || !text_buf) return 0;
  *row_count_out = 0;
  uint32_t table_id;
  std::memcpy(&table_id, static_cast<const uint8_t*>(lookup_rec) + 16, sizeof table_id);
  uint8_t match[MORVA_IPV6_LEN];
  uint8_t match_len = 0;
  morva_rte* route = nullptr;
  if (!morva_get_route_for_multicast_source(table_id, src, match, &match_len, &route, text_buf))
    return 0;
  row_sink sink{rows, row_capacity, 0};
  if (morva_best_path_lacks_attr(route->paths, route->best_count) ||
      morva_best_path_lacks_attr(route->mpaths, route->mbest_count)) {
    if (morva_bl_row* row = sink.next_row()) std::memset(row, 0, sizeof *row);
    sink.count = 1;
  }
  morva_add_attr_rows(route->clients, &sink);
  morva_add_attr_rows(route->mclients, &sink);
  *row_count_out = sink.count;
  return 1;
}

}  // extern "C"
