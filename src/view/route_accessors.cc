// Small questions about a route or one of its paths, read in place under the caller's hold of
// the reader lock (morva_is_route_in_hw takes it itself).
#include <morva/morva.h>
#include <string.h>

#include "core/reader_lock.h"
#include "platform/intf/im.h"

namespace {

// A null route gives a null path, so callers need to test only the path they get back.
const morva_nh* morva_first_path(const morva_rte* rte) {
  return rte ? morva_link_to<const morva_nh>(rte->paths) : nullptr;
}

// The best paths are the first best_count of the unicast list; a list shorter than the count
// ends the scan at its null link.
template <class Property>
int morva_any_best_path(const morva_rte* rte, Property property) {
  if (!rte) return 0;
  const morva_nh* path = morva_first_path(rte);
  // Both the count and the chain bound the scan. With best_count 2 and three linked paths the
  // third is not tested, and with best_count 0 the answer is 0 whatever is linked.
  for (unsigned n = rte->best_count; n > 0 && path; --n) {
    if (property(*path)) return 1;
    path = morva_link_to<const morva_nh>(path->next);
  }
  return 0;
}

int morva_any_best_flag(const morva_rte* rte, uint16_t flag) {
  // A nonzero AND is a match, so a mask of several bits would be met by any one of them.
  return morva_any_best_path(rte, [flag](const morva_nh& nh) { return (nh.flags & flag) != 0; });
}

// Direct in the resolution sense: no recursive next hop, so nh_info is the gateway record.
bool morva_is_resolved_direct(const morva_nh& nh) {
  return nh.rnh == 0;
}

}  // namespace

extern "C" {

MORVA_API int morva_is_route_attached(const morva_rte* rte) {
  return morva_any_best_flag(rte, MORVA_NH_FLAG_ATTACHED);
}

MORVA_API int morva_is_route_local(const morva_rte* rte) {
  return morva_any_best_flag(rte, MORVA_NH_FLAG_LOCAL);
}

MORVA_API int morva_is_route_direct(const morva_rte* rte) {
  return morva_any_best_flag(rte, MORVA_NH_FLAG_DIRECT);
}

MORVA_API int morva_is_route_wildcard(const morva_rte* rte) {
  return morva_any_best_flag(rte, MORVA_NH_FLAG_WILDCARD);
}

// A non-negative next-hop table id names an IPv4 table.
MORVA_API int morva_check_route_has_v4_best_nh(const morva_rte* rte) {
  return morva_any_best_path(rte, [](const morva_nh& nh) { return nh.nh_table_id >= 0; });
}

// Reads the first linked path without consulting best_count. When 0 is returned, *route_type keeps
// the value the caller gave it.
MORVA_API int morva_get_route_type(const morva_rte* rte, uint32_t* route_type) {
  const morva_nh* path = morva_first_path(rte);
  if (!path || !route_type) return 0;
  *route_type = path->route_type;
  return 1;
}

MORVA_API int morva_is_route_static(const morva_rte* rte) {
  // With morva_api null the route is not dereferenced at all, and the answer is 0.
  const morva_nh* path = morva_api ? morva_first_path(rte) : nullptr;
  return path && path->route_type == MORVA_ROUTE_TYPE_STATIC;
}

MORVA_API int morva_is_route_discard(const morva_rte* rte) {
  const morva_nh* path = morva_api ? morva_first_path(rte) : nullptr;
  return path && path->route_type == MORVA_ROUTE_TYPE_DISCARD;
}

MORVA_API int morva_is_route_lisp(const morva_rte* rte) {
  const morva_nh* path = morva_first_path(rte);
  // This single comparison bounds the type at both ends only while the subtraction is unsigned: a
  // type below MORVA_ROUTE_TYPE_LISP_FIRST then wraps to a large value and fails. In signed
  // arithmetic it would go negative and pass.
  return path && path->route_type - MORVA_ROUTE_TYPE_LISP_FIRST <=
                     MORVA_ROUTE_TYPE_LISP_LAST - MORVA_ROUTE_TYPE_LISP_FIRST;
}

MORVA_API int morva_route_is_cond_flag_set(const morva_rte* rte) {
  const morva_nh* path = morva_api ? morva_first_path(rte) : nullptr;
  return path && (path->flags & MORVA_NH_FLAG_COND) != 0;
}

MORVA_API void morva_get_metric(const morva_rte* rte, uint8_t* distance, uint32_t* metric) {
  // Both outputs are checked before either is written, so the caller gets the two values together
  // or neither. Nothing reports the failure, so a caller that must notice it presets them.
  if (!morva_api || !distance || !metric) return;
  const morva_nh* path = morva_first_path(rte);
  if (!path) return;
  *distance = path->distance;
  *metric = path->metric;
}

MORVA_API int morva_get_best_count(const morva_rte* rte) {
  return morva_api && rte ? rte->best_count : 0;
}

MORVA_API int morva_route_is_conv_flag_set(const morva_rte* rte) {
  // The flag is read from the route record itself, not from the flags of its paths.
  return morva_api && rte && (rte->flags & MORVA_RTE_FLAG_CONVERGED) != 0;
}

MORVA_API int morva_is_route_aged(const morva_rte* rte) {
  return morva_api && rte && (rte->flags & MORVA_RTE_FLAG_AGED) != 0;
}

MORVA_API int morva_is_route_drop(const morva_rte* rte) {
  // Exactly one best path is required: with best_count 2 the answer is 0 even if both paths lead
  // to null0.
  if (!rte || rte->best_count != 1) return 0;
  const morva_nh* path = morva_first_path(rte);
  // A recursive path takes its interface from its resolution, as in morva_get_nexthop_and_iod, so
  // it is turned away before nh_info is asked for one.
  if (!path || !morva_is_resolved_direct(*path)) return 0;
  const auto* info = morva_link_to<const morva_nh_info>(path->nh_info);
  return info && im_is_null0(info->iod) ? 1 : 0;
}

// Either output may be null when only the other is wanted. If a link on the way is missing, both
// keep their old contents.
MORVA_API void morva_get_nexthop_and_iod(const morva_rte* rte, uint8_t* gateway, uint32_t* iod) {
  if (!morva_api) return;
  const morva_nh* path = morva_first_path(rte);
  if (!path) return;
  const auto* info = morva_link_to<const morva_nh_info>(path->nh_info);
  if (!info) return;
  // This test tells which member of info->u is in use, so it has to come before the gateway or the
  // recursive entry is read.
  if (morva_is_resolved_direct(*path)) {
    if (gateway) memcpy(gateway, info->u.gateway, MORVA_IPV6_LEN);
    if (iod) *iod = info->iod;
    return;
  }
  const auto* entry = morva_link_to<const morva_rnh_entry>(info->u.recursive.rnh_entry);
  const auto* resolution =
      entry ? morva_link_to<const morva_resolution>(entry->resolution) : nullptr;
  // A recursive next hop without a resolution has no forwarding address yet, so nothing is
  // written.
  if (!resolution) return;
  if (gateway) memcpy(gateway, resolution->fwd_addr, MORVA_IPV6_LEN);
  if (iod) *iod = resolution->iod;
}

// Every path of the list is looked at, best or not; with several matches the last one's gateway
// is what remains.
MORVA_API void morva_get_nexthop_from_iod(uint32_t table_id, const uint8_t* addr, uint32_t length,
                                          uint32_t iod, uint8_t* gateway) {
  if (!morva_api) return;
  // The lookup is exact in address and length, with no fall back to a covering prefix. A missing
  // route is null, which leaves the loop below with nothing to do.
  const morva_rte* rte = morva_get_route(table_id, addr, length);
  for (const morva_nh* path = morva_first_path(rte); path;
       path = morva_link_to<const morva_nh>(path->next)) {
    // A recursive path is passed over even if its resolution uses this interface, since only
    // gateway records are compared.
    if (!morva_is_resolved_direct(*path)) continue;
    const auto* info = morva_link_to<const morva_nh_info>(path->nh_info);
    if (info && info->iod == iod && gateway) memcpy(gateway, info->u.gateway, MORVA_IPV6_LEN);
  }
}

MORVA_API int morva_is_route_in_hw(uint32_t table_id, const uint8_t* addr, uint32_t length,
                                   uint32_t* found) {
  // Cleared first, so that a return of 0 can be told apart: *found 0 means no such route, *found 1
  // a route whose in_hw is 0.
  if (found) *found = 0;
  // This hold must last until in_hw has been read. The one taken inside morva_get_route covers
  // only its table lookup and would not protect the returned record.
  morva::reader_bracket bracket;
  const morva_rte* rte = morva_get_route(table_id, addr, length);
  if (!rte) return 0;
  if (found) *found = 1;
  return rte->in_hw;
}

// ctx is only tested for null; its contents are not read.
MORVA_API int morva_nh_get_tag(const void* ctx, const morva_nh* nh, uint32_t* tag) {
  if (!ctx || !nh || !tag) return 0;
  *tag = nh->tag;
  return 1;
}

// Two steps: the path links to a record, and the pointer stored in that record is the result.
MORVA_API void* morva_nh_nhlfe_get(const morva_nh* nh) {
  if (!nh || !nh->nhlfe) return nullptr;
  return morva_link_to<morva_nhlfe_rec>(nh->nhlfe)->nhlfe;
}

// The 0 given for a null path is also an id that morva_check_route_has_v4_best_nh counts as IPv4,
// so a caller who must tell them apart checks nh first.
MORVA_API int32_t morva_get_nh_tableid(const morva_nh* nh) {
  return nh ? nh->nh_table_id : 0;
}

MORVA_API int morva_is_discard_hop(const morva_nh* nh) {
  return nh && nh->route_type == MORVA_ROUTE_TYPE_DISCARD;
}

MORVA_API const char* morva_route_type2str(uint32_t route_type) {
  // Sized by MORVA_ROUTE_TYPE_COUNT, so raising that without adding a name here leaves a null
  // entry. Names repeat, as "intra" does for 7 and 13, so the text does not identify the type.
  static const char* const kNames[MORVA_ROUTE_TYPE_COUNT] = {
      "unknown",     "",         "",         "",         "rip",      "L1",
      "L2",          "intra",    "inter",    "type-1",   "type-2",   "nssa type-1",
      "nssa type-2", "intra",    "inter",    "type-1",   "type-2",   "nssa type-1",
      "nssa type-2", "internal", "external", "internal", "external", "discard",
      "internal",    "external", "eid",      "dyn-eid",  "alt-eid",  "lisp-drop"};
  return route_type < MORVA_ROUTE_TYPE_COUNT ? kNames[route_type] : "unknown";
}

}  // extern "C"
