// Paths, their lists and the contributions that group them by client: the low level, which
// places records exactly as told.
#include <cstring>

#include "store/route_record.h"
#include "store/store.h"

namespace morva::store {
namespace {

morva_link* list_head(morva_rte* rte, bool multicast) {
  return multicast ? &rte->mpaths : &rte->paths;
}

}  // namespace

// Builds a path that is on no list yet; append_to_list() and chain_to_contribution() place it. A
// spec with an rnh_entry makes a recursive path of three records, one without makes a direct path
// of two.
morva_nh* Store::new_path(morva_nib* nib, const PathSpec& spec) {
  WriteGuard guard(*this);
  if (!guard.held()) return nullptr;
  auto* nh = static_cast<morva_nh*>(main_alloc_.alloc(sizeof(morva_nh)));
  auto* info = static_cast<morva_nh_info*>(main_alloc_.alloc(sizeof(morva_nh_info)));
  morva_rnh* rnh = nullptr;
  if (spec.rnh_entry != nullptr)
    rnh = static_cast<morva_rnh*>(main_alloc_.alloc(sizeof(morva_rnh)));
  // All allocations are checked before anything is linked or counted. If, say, only the info
  // record failed, the other records are given back and the next-hop entry keeps its user count.
  if (nh == nullptr || info == nullptr || (spec.rnh_entry != nullptr && rnh == nullptr)) {
    if (nh) main_alloc_.free(nh, sizeof *nh);
    if (info) main_alloc_.free(info, sizeof *info);
    if (rnh) main_alloc_.free(rnh, sizeof *rnh);
    return nullptr;
  }
  nh->nib = morva_ptr_link(nib);
  nh->nh_info = morva_ptr_link(info);
  nh->nh_attr = spec.nh_attr;
  nh->metric = spec.metric;
  nh->tag = spec.tag;
  nh->link_bw = spec.link_bw;
  nh->route_type = spec.route_type;
  nh->nh_table_id = spec.nh_table_id;
  nh->distance = spec.distance;
  nh->flags = spec.flags;
  nh->rpf_attr = spec.rpf_attr;
  nh->netflow_type = spec.netflow_type;
  nh->netflow_word1 = spec.netflow_word1;
  nh->netflow_word2 = spec.netflow_word2;
  // The nonzero rnh link is what later tells free_path_records() to read the info as recursive.
  // The interface is set only on direct paths; a recursive one has it in its entry's resolution.
  if (rnh != nullptr) {
    std::memcpy(rnh->addr, spec.rnh_addr, MORVA_IPV6_LEN);
    rnh->prefix_len = spec.rnh_prefix_len;
    nh->rnh = morva_ptr_link(rnh);
    info->u.recursive.rnh_entry = morva_ptr_link(spec.rnh_entry);
    info->u.recursive.recursive_byte = spec.recursive_byte;
    // Taken last, when nothing can fail any more, so each hold belongs to a finished path.
    // free_path_records() drops it.
    rnh_entry_acquire(spec.rnh_entry);
  } else {
    std::memcpy(info->u.gateway, spec.gateway, MORVA_IPV6_LEN);
    info->iod = spec.iod;
  }
  return nh;
}

// Frees the records but does not unlink the path, so it must already be off the route's list and
// its contribution's chain. The caller holds the write lock.
void Store::free_path_records(morva_nh* nh) {
  if (auto* info = morva_link_to<morva_nh_info>(nh->nh_info)) {
    // The link to the shared entry is stored in the info record, so the hold has to be dropped
    // before that record is freed.
    if (nh->rnh != 0)
      rnh_entry_release(morva_link_to<morva_rnh_entry>(info->u.recursive.rnh_entry));
    main_alloc_.free(info, sizeof *info);
  }
  if (nh->rnh != 0) main_alloc_.free(morva_link_to<morva_rnh>(nh->rnh), sizeof(morva_rnh));
  set_path_nhlfe(nh, nullptr, 0);
  set_path_ext_attr(nh, nullptr);
  main_alloc_.free(nh, sizeof *nh);
}

void Store::append_to_list(morva_rte* rte, morva_nh* nh, bool multicast) {
  WriteGuard guard(*this);
  if (!guard.held()) return;
  // A link left from an earlier list would attach that list's remainder here. The walk below moves
  // over the link fields themselves, so an empty list and a long one are handled alike.
  nh->next = 0;
  morva_link* link = list_head(rte, multicast);
  while (*link != 0) link = &morva_link_to<morva_nh>(*link)->next;
  *link = morva_ptr_link(nh);
  // A listed path whose owner has no contribution here is on no block's list of contributions;
  // from now on a block's removal has to search the table for such paths.
  if (find_contribution(rte, morva_link_to<morva_nib>(nh->nib)) == nullptr) unheld_paths_ = true;
}

// Searches the unicast list, then the multicast one, and stops at the first match. Other paths
// keep their order, and a path on neither list is left unchanged. The contribution's chain is
// separate and is not touched.
void Store::unlink_from_list(morva_rte* rte, morva_nh* nh) {
  for (bool multicast : {false, true}) {
    for (morva_link* link = list_head(rte, multicast); *link != 0;
         link = &morva_link_to<morva_nh>(*link)->next) {
      if (*link == morva_ptr_link(nh)) {
        *link = nh->next;
        nh->next = 0;
        return;
      }
    }
  }
}

morva_rte_nib* Store::find_contribution(const morva_rte* rte, const morva_nib* nib) const {
  for (morva_link list : {rte->clients, rte->mclients}) {
    for (auto* c = morva_link_to<morva_rte_nib>(list); c;
         c = morva_link_to<morva_rte_nib>(c->next)) {
      if (c->nib == morva_ptr_link(nib)) return c;
    }
  }
  return nullptr;
}

// Keeps one contribution per client and route. An existing one is returned from whichever list it
// is on, so `multicast` decides only where a new one goes: a client already on clients is not
// added to mclients.
morva_rte_nib* Store::contribution_for(morva_rte* rte, morva_nib* nib, bool multicast) {
  WriteGuard guard(*this);
  if (!guard.held()) return nullptr;
  if (morva_rte_nib* found = find_contribution(rte, nib)) return found;
  auto* record = static_cast<ContributionRecord*>(main_alloc_.alloc(sizeof(ContributionRecord)));
  if (record == nullptr) return nullptr;
  morva_rte_nib* c = &record->contribution;
  c->nib = morva_ptr_link(nib);
  record->rte = morva_ptr_link(rte);
  // New records go to the front of the client's own chain, which needs no walk: B, A becomes C, B,
  // A. On the route's list, further down, they go to the end.
  record->nib_next = nib_first_contribution(nib);
  if (record->nib_next != 0) {
    morva_link_to<ContributionRecord>(record->nib_next)->nib_prev = morva_ptr_link(record);
  }
  nib_set_first_contribution(nib, morva_ptr_link(record));
  count_client_route(nib, +1);
  morva_link* link = multicast ? &rte->mclients : &rte->clients;
  while (*link != 0) link = &morva_link_to<morva_rte_nib>(*link)->next;
  *link = morva_ptr_link(c);
  return c;
}

// Takes the record out of the client's chain and frees it, but leaves the route's list alone;
// remove_contribution() unlinks it there first. Paths still on nh_list are not freed.
void Store::free_contribution(morva_rte_nib* contribution) {
  ContributionRecord* record = contribution_record(contribution);
  // No predecessor means this is the client's first record, so the client's head link moves to the
  // next one instead.
  if (record->nib_prev != 0) {
    morva_link_to<ContributionRecord>(record->nib_prev)->nib_next = record->nib_next;
  } else if (auto* nib = morva_link_to<morva_nib>(contribution->nib)) {
    nib_set_first_contribution(nib, record->nib_next);
  }
  if (record->nib_next != 0) {
    morva_link_to<ContributionRecord>(record->nib_next)->nib_prev = record->nib_prev;
  }
  // The client is read from the contribution, so the count must be lowered before the record is
  // freed.
  count_client_route(morva_link_to<morva_nib>(contribution->nib), -1);
  set_route_attrs(contribution, nullptr, nullptr);
  main_alloc_.free(record, sizeof *record);
}

// Lists the routes with the latest contribution first, each once, since a client has one
// contribution per route. The result is a copy, so the caller may remove contributions while going
// through it.
std::vector<morva_rte*> Store::client_routes(const morva_nib* nib) const {
  std::vector<morva_rte*> out;
  if (nib == nullptr) return out;
  for (auto* record = morva_link_to<ContributionRecord>(nib_first_contribution(nib));
       record != nullptr; record = morva_link_to<ContributionRecord>(record->nib_next)) {
    out.push_back(morva_link_to<morva_rte>(record->rte));
  }
  return out;
}

// Uses client_next, while the route's list uses next, so one path can be on both lists. Paths stay
// in the order they were added.
void Store::chain_to_contribution(morva_rte_nib* contribution, morva_nh* nh) {
  WriteGuard guard(*this);
  if (!guard.held()) return;
  nh->client_next = 0;
  morva_link* link = &contribution->nh_list;
  while (*link != 0) link = &morva_link_to<morva_nh>(*link)->client_next;
  *link = morva_ptr_link(nh);
}

// Searches by the path's identity, not by its nib link, so a path not yet chained to a
// contribution gives null. `on_mclients` is written only when a holder is found.
morva_rte_nib* Store::holder_of(const morva_rte* rte, const morva_nh* nh, bool* on_mclients) const {
  for (bool multicast : {false, true}) {
    for (auto* c = morva_link_to<morva_rte_nib>(multicast ? rte->mclients : rte->clients); c;
         c = morva_link_to<morva_rte_nib>(c->next)) {
      for (auto* p = morva_link_to<morva_nh>(c->nh_list); p;
           p = morva_link_to<morva_nh>(p->client_next)) {
        if (p == nh) {
          if (on_mclients) *on_mclients = multicast;
          return c;
        }
      }
    }
  }
  return nullptr;
}

// Unlinks first and frees second, because the next link is inside the record. A contribution on
// neither of the route's lists is not freed.
void Store::remove_contribution(morva_rte* rte, morva_rte_nib* contribution) {
  for (morva_link* link : {&rte->clients, &rte->mclients}) {
    for (; *link != 0; link = &morva_link_to<morva_rte_nib>(*link)->next) {
      if (*link == morva_ptr_link(contribution)) {
        *link = contribution->next;
        free_contribution(contribution);
        return;
      }
    }
  }
}

void Store::set_best_counts(morva_rte* rte, uint8_t best_count, uint8_t mbest_count) {
  WriteGuard guard(*this);
  if (!guard.held()) return;
  // Stored as given, without comparison with the lists; the caller must keep the counts in step
  // with the order of the paths.
  rte->best_count = best_count;
  rte->mbest_count = mbest_count;
}

}  // namespace morva::store
