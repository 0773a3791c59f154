// Route owner and type checks: who owns a route's paths and where a client stands on a route.
#include <morva/morva.h>

#include <cstring>

#include "core/reader_lock.h"
#include "redist/path_select.h"
#include "view/range_check.h"
#include "view/record_links.h"

using namespace morva::redist;

namespace {

// Held candidates on the unicast list end the search, as in redistribution; only a list without
// any candidate sends it on to the multicast list.
const morva_nh* morva_select_typed_path(const morva_rte* route, uint32_t client_type,
                                        uint32_t* flags_out) {
  const morva_nh* nh = select_by_owner_type(route->paths, client_type, flags_out);
  if (nh || *flags_out) return nh;
  return select_by_owner_type(route->mpaths, client_type, flags_out);
}

// The next hop a path stands for: a recursive path's address as the client gave it, else the
// gateway of its nh_info; null when the path has neither.
const uint8_t* morva_path_next_hop(const morva_nh* nh) {
  if (const auto* rnh = morva_link_to<const morva_rnh>(nh->rnh)) return rnh->addr;
  const auto* info = morva_link_to<const morva_nh_info>(nh->nh_info);
  return info ? info->u.gateway : nullptr;
}

// Finds the client's own contribution on the route, then looks for nh_addr among that
// contribution's paths. A missing table, route, address or contribution answers 0, the same as no
// match.
int morva_next_hop_on_route(const morva_pib* client, uint32_t table_id, const uint8_t* addr,
                            uint32_t length, const uint8_t* nh_addr) {
  const morva_nib* nib = morva_get_nib_by_tid(client, table_id);
  const morva_rte* route = morva_get_route(table_id, addr, length);
  if (!nib || !route || !nh_addr) return 0;
  // The table's flag chooses the list here, whereas morva_check_route_for_pib_inline goes by the
  // client's flag.
  morva_link link = (nib->flags & MORVA_NIB_FLAG_MULTICAST) ? route->mclients : route->clients;
  const morva_rte_nib* mine = nullptr;
  for (; link; link = morva_link_to<const morva_rte_nib>(link)->next) {
    const auto* rn = morva_link_to<const morva_rte_nib>(link);
    const auto* rn_nib = morva_link_to<const morva_nib>(rn->nib);
    // Clients are matched by the address of their pib, not by name, so a copy of a pib would find
    // nothing.
    if (rn_nib && morva_link_to<const morva_pib>(rn_nib->pib) == client) {
      mine = rn;
      break;
    }
  }
  if (!mine) return 0;
  // client_next chains the paths within one contribution; next, used further down, chains the
  // route's paths across owners.
  for (const morva_nh* nh = morva_nh_at(mine->nh_list); nh; nh = morva_nh_at(nh->client_next)) {
    const uint8_t* hop = morva_path_next_hop(nh);
    // The full MORVA_IPV6_LEN bytes are compared whatever the table, so nh_addr must have that
    // many readable bytes.
    if (hop && std::memcmp(hop, nh_addr, MORVA_IPV6_LEN) == 0) return 1;
  }
  return 0;
}

}  // namespace

extern "C" {

// On success the whole name field is written: a shorter name is padded with zeros, and one that
// fills the field has no terminator. On 0, name is left untouched.
MORVA_API int morva_get_nh_owner(const morva_rte* route, const morva_nh* nh,
                                 char name[MORVA_NAME_LEN]) {
  if (!route || !nh || !name) return 0;
  morva::reader_bracket bracket;
  const morva_pib* owner = owner_pib(nh);
  if (!owner) return 0;
  // The owner comes from the server's own links, not from the caller, so it needs no range
  // check; the caller holds a route, so start-up is not asked about either.
  strncpy(name, owner->name, MORVA_NAME_LEN);
  return 1;
}

MORVA_API int morva_match_route_owner(uint32_t table_id, const uint8_t* addr, uint32_t length,
                                      const char* name) {
  if (!name) return 0;
  morva::reader_bracket bracket;
  const morva_rte* route = morva_get_route(table_id, addr, length);
  if (!route) return 0;
  // The first path on the unicast list decides; later paths and the multicast list are not
  // consulted.
  const morva_nh* first = morva_nh_at(route->paths);
  if (!first) return 0;
  char owner[MORVA_NAME_LEN];
  // This call opens a bracket of its own while the one above is still held, so brackets must be
  // able to nest.
  if (!morva_get_nh_owner(route, first, owner)) return 0;
  // The comparison stops at the length of name, which makes it a prefix match: "ospf" matches an
  // owner called "ospf-1".
  return std::strncmp(owner, name, std::strlen(name)) == 0 ? 1 : 0;
}

MORVA_API int morva_is_route_route_type(const morva_rte* route, uint32_t table_id,
                                        const uint8_t* addr, uint32_t length,
                                        morva_redist_info* info, uint32_t client_type,
                                        uint32_t* flags_out) {
  if (!morva_api || !flags_out || !route) return 0;
  *flags_out = 0;
  morva::reader_bracket bracket;
  const morva_nh* nh = morva_select_typed_path(route, client_type, flags_out);
  // No path but nonzero flags still answers 1, with info unfilled.
  if (!nh) return *flags_out ? 1 : 0;
  // Callers must look at *flags_out before reading info, because a 1 with flags set comes back
  // without filling it.
  if (*flags_out || !info) return 1;
  const morva_rte_nib* contribution = morva_get_rte_nib_for_nh(route, nh);
  if (!contribution) return 1;
  fill_path_info(table_id, addr, length, nh, info);
  // info is already filled in by now, so a 0 from here can leave it written although a path was
  // found.
  return copy_attr_tlvs(contribution, info) ? 1 : 0;
}

MORVA_API int morva_check_route_client_type(const morva_rte* route, uint32_t table_id,
                                            const uint8_t* addr, uint32_t length,
                                            morva_redist_info* info, uint32_t client_type,
                                            uint32_t* flags_out, uint32_t /*unused*/) {
  return morva_is_route_route_type(route, table_id, addr, length, info, client_type, flags_out);
}

// Reads client without checking it and opens no bracket itself; morva_check_route_for_pib does
// both before calling.
MORVA_API int morva_check_route_for_pib_inline(const morva_pib* client, uint32_t table_id,
                                               const uint8_t* addr, uint32_t length) {
  const morva_rte* route = morva_get_route(table_id, addr, length);
  if (!route) return MORVA_PIB_ROUTE_NO_BEST;
  const bool multicast = (client->flags & MORVA_PIB_FLAG_MULTICAST) != 0;
  const morva_link head = multicast ? route->mpaths : route->paths;
  const uint32_t count = multicast ? route->mbest_count : route->best_count;
  // Decided before ownership: with no best path the answer is NO_BEST even if the client owns a
  // path on the list.
  if (count == 0) return MORVA_PIB_ROUTE_NO_BEST;
  uint32_t index = 0;
  for (const morva_nh* nh = morva_nh_at(head); nh; nh = morva_nh_at(nh->next), ++index) {
    // The first best-count entries of the list are the best ones, so position decides. With a
    // count of 2, a client whose first path is at index 1 gets BEST and at index 2 NOT_BEST. The
    // client's first path settles it; its later ones can't rank better.
    if (owner_pib(nh) == client)
      return index < count ? MORVA_PIB_ROUTE_BEST : MORVA_PIB_ROUTE_NOT_BEST;
  }
  return MORVA_PIB_ROUTE_NOT_OWNER;
}

MORVA_API int morva_check_route_for_pib(const morva_pib* client, uint32_t table_id,
                                        const uint8_t* addr, uint32_t length) {
  // Refused calls return before the bracket is opened, and the null test must precede the segment
  // check and the reads of client that follow.
  if (!client || !morva_api || !morva_pib_in_segment(client)) return MORVA_PIB_ROUTE_NOT_ASKED;
  morva::reader_bracket bracket;
  return morva_check_route_for_pib_inline(client, table_id, addr, length);
}

MORVA_API int morva_does_pib_next_hop_exist(const morva_pib* client, uint32_t table_id,
                                            const uint8_t* addr, uint32_t length,
                                            const uint8_t* nh_addr) {
  (void)morva_acquire_rdlock();
  // The search sits in a helper so that its early returns all come back here and the lock is
  // released on each of them.
  const int found = morva_next_hop_on_route(client, table_id, addr, length, nh_addr);
  (void)morva_release_rdlock();
  return found;
}

}  // extern "C"
