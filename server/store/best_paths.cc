// The policy level: one client's path in or out, with the route's list kept best-first.
#include <algorithm>
#include <vector>

#include "platform/tree/patricia.h"
#include "store/store.h"

namespace morva::store {
namespace {

// Keeps a route's unicast and multicast path lists sorted best-first and ties paths to the client
// block that contributed them. A path can sit on two chains, the route's list through next and its
// contribution's through client_next, so adding and removing must deal with both. add_path() finds
// or makes the block and contribution before the path; removal by client or block comes down to
// remove_path(), then drops what is left empty. Lower distance wins, then lower metric: distance
// 20 with metric 50 beats distance 110 with metric 5.
bool better(const morva_nh* a, const morva_nh* b) {
  if (a->distance != b->distance) return a->distance < b->distance;
  return a->metric < b->metric;
}

bool equally_good(const morva_nh* a, const morva_nh* b) {
  return a->distance == b->distance && a->metric == b->metric;
}

bool route_is_empty(const morva_rte* rte) {
  return rte->paths == 0 && rte->mpaths == 0 && rte->clients == 0 && rte->mclients == 0;
}

}  // namespace

void Store::reorder_paths(morva_rte* rte, bool multicast) {
  WriteGuard guard(*this);
  if (!guard.held()) return;
  morva_link& head = multicast ? rte->mpaths : rte->paths;
  std::vector<morva_nh*> paths;
  for (auto* nh = morva_link_to<morva_nh>(head); nh; nh = morva_link_to<morva_nh>(nh->next)) {
    paths.push_back(nh);
  }
  // Stable, so that among equal paths the one that came first stays first.
  std::stable_sort(paths.begin(), paths.end(), better);
  // Storing through the address of each link treats the head and the members alike. The closing
  // zero is needed because the path now last may still point at an old successor.
  morva_link* link = &head;
  for (morva_nh* nh : paths) {
    *link = morva_ptr_link(nh);
    link = &nh->next;
  }
  *link = 0;
  // Counts the leading paths that tie with the first, up to max_best_. With distance/metric pairs
  // 20/5, 20/5, 20/9 and a limit of 4 the count is 2; an empty list gives 0.
  size_t best = 0;
  while (best < paths.size() && best < max_best_ && equally_good(paths[best], paths[0])) ++best;
  (multicast ? rte->mbest_count : rte->best_count) = static_cast<uint8_t>(best);
}

// Follows the contribution's own chain, so the result is in that chain's order and not best-first.
// A client without a block or contribution here gives an empty vector.
std::vector<morva_nh*> Store::client_paths(const morva_rte* rte, const morva_pib* pib) const {
  std::vector<morva_nh*> out;
  morva_tib* tib = nullptr;
  if (pib == nullptr || !route_home(rte, &tib, nullptr)) return out;
  const morva_nib* nib = find_nib(pib, tib->table_id);
  const morva_rte_nib* c = nib ? find_contribution(rte, nib) : nullptr;
  for (auto* nh = c ? morva_link_to<morva_nh>(c->nh_list) : nullptr; nh != nullptr;
       nh = morva_link_to<morva_nh>(nh->client_next)) {
    out.push_back(nh);
  }
  return out;
}

morva_nh* Store::add_path(morva_rte* rte, morva_pib* pib, const PathSpec& spec) {
  WriteGuard guard(*this);
  if (!guard.held()) return nullptr;
  morva_tib* tib = nullptr;
  if (pib == nullptr || !route_home(rte, &tib, nullptr)) return nullptr;
  morva_nib* nib = nib_for(pib, tib->table_id);
  if (nib == nullptr) return nullptr;
  morva_rte_nib* contribution =
      contribution_for(rte, nib, (nib->flags & MORVA_NIB_FLAG_MULTICAST) != 0);
  if (contribution == nullptr) return nullptr;
  morva_nh* nh = new_path(nib, spec);
  if (nh == nullptr) {
    // The contribution may have been made just above for this path; one that already holds other
    // paths stays.
    if (contribution->nh_list == 0) remove_contribution(rte, contribution);
    return nullptr;
  }
  const bool multicast = (pib->flags & MORVA_PIB_FLAG_MULTICAST) != 0;
  append_to_list(rte, nh, multicast);
  chain_to_contribution(contribution, nh);
  reorder_paths(rte, multicast);
  return nh;
}

// Accepts a path that is only listed or only held by a contribution, and returns false when it is
// neither. With drop_empty_route set, rte may be gone on return.
bool Store::remove_path(morva_rte* rte, morva_nh* nh, bool drop_empty_route) {
  WriteGuard guard(*this);
  if (!guard.held()) return false;
  if (rte == nullptr || nh == nullptr) return false;
  // The list is noted before unlinking, because its order and best count are rebuilt at the end.
  bool was_multicast = false;
  bool listed = false;
  for (bool multicast : {false, true}) {
    for (auto* p = morva_link_to<morva_nh>(multicast ? rte->mpaths : rte->paths); p;
         p = morva_link_to<morva_nh>(p->next)) {
      if (p == nh) {
        listed = true;
        was_multicast = multicast;
      }
    }
  }
  morva_rte_nib* holder = holder_of(rte, nh, nullptr);
  if (!listed && holder == nullptr) return false;

  if (holder != nullptr) {
    // The walk has no end test: it relies on holder_of() having found the path on this chain.
    morva_link* link = &holder->nh_list;
    while (*link != morva_ptr_link(nh)) link = &morva_link_to<morva_nh>(*link)->client_next;
    *link = nh->client_next;
    if (holder->nh_list == 0) remove_contribution(rte, holder);
  }
  if (listed) unlink_from_list(rte, nh);
  // Freed only once neither chain leads to it.
  free_path_records(nh);
  if (listed) reorder_paths(rte, was_multicast);

  if (drop_empty_route) remove_route_if_empty(rte);
  return true;
}

void Store::remove_route_if_empty(morva_rte* rte) {
  morva_tib* tib = nullptr;
  Prefix prefix;
  if (route_is_empty(rte) && route_home(rte, &tib, &prefix)) remove_route(tib, prefix);
}

bool Store::remove_owned_paths(morva_rte* rte, morva_nib* nib, bool drop_empty_route) {
  // The block's paths: those its contribution holds and any listed path it owns.
  std::vector<morva_nh*> owned;
  if (morva_rte_nib* c = find_contribution(rte, nib)) {
    for (auto* p = morva_link_to<morva_nh>(c->nh_list); p;
         p = morva_link_to<morva_nh>(p->client_next)) {
      owned.push_back(p);
    }
  }
  for (morva_link list : {rte->paths, rte->mpaths}) {
    for (auto* p = morva_link_to<morva_nh>(list); p; p = morva_link_to<morva_nh>(p->next)) {
      // A path already taken from the contribution is skipped, since removing it twice would use a
      // freed record.
      if (p->nib == morva_ptr_link(nib) &&
          std::find(owned.begin(), owned.end(), p) == owned.end()) {
        owned.push_back(p);
      }
    }
  }
  morva_rte_nib* c = find_contribution(rte, nib);
  if (owned.empty() && c == nullptr) return false;
  // Passes false so that losing the last path does not remove the route while this loop and the
  // lines below still use it.
  for (morva_nh* p : owned) remove_path(rte, p, false);
  // Looked up again because removing the last held path also removes the contribution, leaving the
  // earlier pointer stale.
  if ((c = find_contribution(rte, nib)) != nullptr) remove_contribution(rte, c);
  if (drop_empty_route) remove_route_if_empty(rte);
  return true;
}

bool Store::remove_client_paths(morva_rte* rte, morva_pib* pib, bool drop_empty_route) {
  WriteGuard guard(*this);
  if (!guard.held()) return false;
  morva_tib* tib = nullptr;
  if (pib == nullptr || !route_home(rte, &tib, nullptr)) return false;
  morva_nib* nib = find_nib(pib, tib->table_id);
  return nib != nullptr && remove_owned_paths(rte, nib, drop_empty_route);
}

// With unheld_paths_ set, the whole table is walked, which also reaches routes where the block has
// listed paths but no contribution.
void Store::remove_nib_contributions(morva_nib* nib) {
  if (!unheld_paths_) {
    for (morva_rte* rte : client_routes(nib)) remove_owned_paths(rte, nib, true);
    return;
  }
  morva_tib* tib = find_table(nib->table_id);
  if (tib == nullptr || tib->route_tree == 0) return;
  // Routes are gathered first, because removing them during the walk would change the tree under
  // it.
  std::vector<morva_rte*> routes;
  pt_walk(
      tib->route_tree,
      [](pt_leaf* leaf, void* ctx) {
        if (morva_link route = morva_leaf_route(leaf)) {
          static_cast<std::vector<morva_rte*>*>(ctx)->push_back(morva_link_to<morva_rte>(route));
        }
        return 0;
      },
      &routes);
  for (morva_rte* rte : routes) remove_owned_paths(rte, nib, true);
}

}  // namespace morva::store
