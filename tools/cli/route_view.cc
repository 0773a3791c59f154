/*
 * Copies a route and its paths out of shared memory into plain values that outlive the reader
 * lock. read_route takes the route's own fields and runs read_list over the unicast and then the
 * multicast list, where read_path follows each path's links to its owner, next hop and resolution.
 * A null link on the way leaves the matching fields at their defaults.
 */
#include "cli/route_view.h"

#include <cstring>

namespace morva::cli {

std::string name_text(const char* field) {
  return std::string(field, strnlen(field, MORVA_NAME_LEN));
}

std::string client_name_at(uint32_t owner) {
  char name[MORVA_NAME_LEN + 1] = {};
  if (owner != 0) morva_pib_name_get(static_cast<const morva_pib*>(morva_link_ptr(owner)), name);
  return name;
}

namespace {

std::string path_owner(const morva_nh* nh) {
  auto* nib = morva_link_to<const morva_nib>(nh->nib);
  auto* pib = nib ? morva_link_to<const morva_pib>(nib->pib) : nullptr;
  return pib ? name_text(pib->name) : std::string();
}

PathView read_path(const morva_nh* nh, bool best, bool multicast) {
  PathView p;
  p.best = best;
  p.multicast = multicast;
  p.distance = nh->distance;
  p.metric = nh->metric;
  p.tag = nh->tag;
  p.route_type = nh->route_type;
  p.type_name = morva_route_type2str(nh->route_type);
  p.nh_table_id = nh->nh_table_id;
  p.flags = nh->flags;
  p.owner = path_owner(nh);
  auto* info = morva_link_to<const morva_nh_info>(nh->nh_info);
  // The rnh link decides how info->u is read: as `recursive` when it is set, as `gateway` when it
  // is not.
  if (auto* rnh = morva_link_to<const morva_rnh>(nh->rnh)) {
    p.recursive = true;
    std::memcpy(p.rnh.data(), rnh->addr, 16);
    p.rnh_len = rnh->prefix_len;
    auto* entry =
        info ? morva_link_to<const morva_rnh_entry>(info->u.recursive.rnh_entry) : nullptr;
    auto* res = entry ? morva_link_to<const morva_resolution>(entry->resolution) : nullptr;
    if (res) {
      p.resolved = true;
      std::memcpy(p.fwd.data(), res->fwd_addr, 16);
      p.fwd_iod = res->iod;
    }
  } else if (info) {
    std::memcpy(p.gateway.data(), info->u.gateway, 16);
    p.iod = info->iod;
  }
  return p;
}

void read_list(morva_link head, unsigned best_count, bool multicast, RouteView* view) {
  unsigned index = 0;
  for (auto* nh = morva_link_to<const morva_nh>(head); nh;
       nh = morva_link_to<const morva_nh>(nh->next)) {
    // The list holds its best paths first, so position alone marks them: with best_count 2,
    // indexes 0 and 1 are best and 2 is not.
    view->paths.push_back(read_path(nh, index < best_count, multicast));
    ++index;
  }
}

}  // namespace

RouteView read_route(const morva_rte* rte, const uint8_t* prefix, uint8_t length) {
  RouteView view;
  if (prefix) std::memcpy(view.prefix.data(), prefix, 16);
  view.length = length;
  if (!rte) return view;
  view.best_count = rte->best_count;
  view.mbest_count = rte->mbest_count;
  view.in_hw = rte->in_hw;
  view.flags = rte->flags;
  read_list(rte->paths, rte->best_count, false, &view);
  // Both lists share one vector, so one unicast and one multicast path count as two.
  read_list(rte->mpaths, rte->mbest_count, true, &view);
  return view;
}

}  // namespace morva::cli
