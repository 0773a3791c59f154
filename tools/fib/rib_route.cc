/*
 * Walks the best paths of one route through the platform's linked structures and fills a
 * KernelRoute from them. kernel_route_of rejects unsuitable prefixes first, then puts each best
 * path through an ownership test, a discard test and next-hop resolution. Interface ordinals
 * become kernel indexes through the policy's InterfaceMap, whose memory outlasts a single route.
 */
#include "fib/rib_route.h"

#include <cstring>

#include "platform/intf/im.h"

namespace morva::fib {
namespace {

// The length tests make sure the prefix lies wholly inside fe80::/10 or ff00::/8. fe80::/9 is not
// matched, since it also covers addresses outside the link-local range. The mask keeps the two top
// bits of the second byte, so 0xBF passes and 0xC0 does not.
bool never_programmed(const Prefix& p) {
  const bool link_local = p.len >= 10 && p.addr[0] == 0xFE && (p.addr[1] & 0xC0) == 0x80;
  const bool multicast = p.len >= 8 && p.addr[0] == 0xFF;
  return link_local || multicast;
}

bool owned_by(const morva_nh* nh, const std::string& client) {
  // Without a client name no path counts as owned, so nothing is filtered out.
  if (client.empty()) return false;
  const auto* nib = morva_link_to<morva_nib>(nh->nib);
  const auto* pib = nib ? morva_link_to<morva_pib>(nib->pib) : nullptr;
  return pib != nullptr && std::strncmp(pib->name, client.c_str(), MORVA_NAME_LEN) == 0;
}

// Where one path sends traffic; false when it cannot be forwarded on here.
bool nexthop_of(const morva_nh* nh, InterfaceMap* interfaces, Nexthop* out) {
  const auto* info = morva_link_to<morva_nh_info>(nh->nh_info);
  if (info == nullptr || nh->nh_table_id >= 0) return false;
  uint32_t iod = info->iod;
  const uint8_t* gateway = info->u.gateway;
  // A recursive path takes both interface and gateway from its resolution. One without a
  // resolution yields no next hop.
  if (nh->rnh != 0) {
    const auto* entry = morva_link_to<morva_rnh_entry>(info->u.recursive.rnh_entry);
    const auto* res = entry ? morva_link_to<morva_resolution>(entry->resolution) : nullptr;
    if (res == nullptr) return false;
    iod = res->iod;
    gateway = res->fwd_addr;
  }
  out->ifindex = interfaces ? interfaces->ifindex(iod) : im_iod_to_ifindex(iod);
  // Linux never numbers an interface 0, so 0 means there is no such interface.
  if (out->ifindex == 0) return false;
  std::memcpy(out->gateway.data(), gateway, 16);
  return true;
}

}  // namespace

uint32_t InterfaceMap::ifindex(uint32_t iod) {
  auto it = known_.find(iod);
  if (it != known_.end()) return it->second;
  const uint32_t index = im_iod_to_ifindex(iod);
  // An index of 0 is remembered like the others, until forget() is called.
  known_.emplace(iod, index);
  return index;
}

bool kernel_route_of(const morva_rte* rte, const Prefix& prefix, const RibPolicy& policy,
                     KernelRoute* out) {
  if (rte == nullptr || never_programmed(prefix)) return false;
  *out = KernelRoute{};
  out->priority = policy.priority;
  bool discard = false;
  const auto* nh = morva_link_to<morva_nh>(rte->paths);
  // Skipped paths still use up the count: with best_count 3 and one owned path, at most two next
  // hops result.
  for (uint32_t i = 0; nh != nullptr && i < rte->best_count;
       ++i, nh = morva_link_to<morva_nh>(nh->next)) {
    // Tested before the discard type, so a discard path of the kernel's own client cannot turn the
    // route into a blackhole.
    if (owned_by(nh, policy.kernel_client)) continue;
    if (nh->route_type == MORVA_ROUTE_TYPE_DISCARD) {
      discard = true;
      continue;
    }
    Nexthop hop;
    if (nexthop_of(nh, policy.interfaces, &hop)) out->nexthops.push_back(hop);
  }
  if (discard) {
    // A discard path drops the traffic whatever else is best beside it.
    out->type = RTN_BLACKHOLE;
    // Hops collected before or after the discard path are dropped alike.
    out->nexthops.clear();
    return true;
  }
  out->normalise();
  return !out->nexthops.empty();
}

}  // namespace morva::fib
