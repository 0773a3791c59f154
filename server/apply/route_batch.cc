// Route records: additions, deletions, modifications and a client's delete-all.
#include <cstring>
#include <string>

#include "apply/apply.h"
#include "apply/path_marks.h"
#include "apply/record_check.h"
#include "core/logging.h"
#include "daemon/server_log.h"
#include "platform/tree/ravl.h"

namespace morva::apply {
namespace {

bool same_addr(const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a, b, MORVA_IPV6_LEN) == 0;
}

std::string route_what(const char* kind, uint32_t index, const uint8_t* prefix, uint32_t len) {
  return std::string(kind) + " " + std::to_string(index) + " (" +
         prefix_text(prefix, len > 128 ? 128 : len) +
         (len > 128 ? " length " + std::to_string(len) : "") + ")";
}

// The values a route record gives its path, into a new path's spec or an existing path alike;
// the path's identity (gateway and interface, or recursive next hop) is not among them.
template <typename Path>
void copy_path_values(Path& path, const morva_route_add_rec& rec) {
  path.distance = rec.distance;
  path.metric = rec.metric;
  path.tag = rec.tag;
  path.flags = rec.path_flags;
  path.route_type = rec.route_type;
  path.nh_table_id = rec.nh_table_id;
  path.nh_attr = rec.nh_attr;
  path.link_bw = rec.link_bw;
  path.netflow_type = rec.netflow_type;
  path.netflow_word1 = rec.netflow_word1;
  path.netflow_word2 = rec.netflow_word2;
  path.rpf_attr = rec.rpf_attr;
}

}  // namespace

void Applier::touch_route(const RouteKey& key) {
  touched_tables_.insert(key.table_id);
  changed_prefixes_[key.table_id].push_back({key.addr, key.len});
  snapshot_route(key);
}

// Closes every change of a route: the convergence flag says that every client contributing to
// the route has converged in its table.  (The store already keeps the best counts to the ECMP
// maximum whenever it orders the paths.)
void Applier::refresh_convergence_flag(morva_rte* rte) {
  bool converged = rte->clients != 0 || rte->mclients != 0;
  for (morva_link list : {rte->clients, rte->mclients}) {
    for (auto* c = morva_link_to<morva_rte_nib>(list); c;
         c = morva_link_to<morva_rte_nib>(c->next)) {
      const auto* nib = morva_link_to<morva_nib>(c->nib);
      if (nib == nullptr || (nib->flags & MORVA_NIB_FLAG_CONVERGED) == 0) converged = false;
    }
  }
  if (converged) {
    rte->flags |= MORVA_RTE_FLAG_CONVERGED;
  } else {
    rte->flags &= static_cast<uint8_t>(~MORVA_RTE_FLAG_CONVERGED);
  }
}

void Applier::refresh_convergence_flags(morva_nib* nib) {
  for (morva_rte* rte : store_.client_routes(nib)) refresh_convergence_flag(rte);
}

morva_nh* Applier::find_client_path(morva_rte* rte, const morva_nib* nib, const uint8_t* gateway,
                                    uint32_t iod, const uint8_t* rnh_addr, uint8_t rnh_len) const {
  morva_rte_nib* c = store_.find_contribution(rte, nib);
  if (c == nullptr) return nullptr;
  for (auto* nh = morva_link_to<morva_nh>(c->nh_list); nh;
       nh = morva_link_to<morva_nh>(nh->client_next)) {
    if (rnh_len != 0) {
      const auto* rnh = morva_link_to<morva_rnh>(nh->rnh);
      if (rnh != nullptr && rnh->prefix_len == rnh_len && same_addr(rnh->addr, rnh_addr)) return nh;
    } else if (nh->rnh == 0) {
      const auto* info = morva_link_to<morva_nh_info>(nh->nh_info);
      if (info != nullptr && info->iod == iod && same_addr(info->u.gateway, gateway)) return nh;
    }
  }
  return nullptr;
}

void Applier::set_path_attr(morva_nh* nh, const morva_route_add_rec& rec) {
  morva_tlv* tlv = nullptr;
  if (rec.attr_len != 0) tlv = store_.new_tlv(rec.attr_type, rec.attr_value, rec.attr_len);
  store_.set_path_ext_attr(nh, tlv);
}

// A path the client sends again replaces its attributes in place; its identity (gateway and
// interface, or recursive next hop) is what found it.
void Applier::update_path(morva_nh* nh, const morva_route_add_rec& rec) {
  copy_path_values(*nh, rec);
  set_path_attr(nh, rec);
}

void Applier::add_route_record(morva_pib* client, const morva_route_add_rec& rec, uint32_t index) {
  if (const char* why = check_route_add(rec)) {
    refuse(client, MORVA_REFUSED_BAD_RECORD,
           route_what("route", index, rec.prefix, rec.prefix_len).c_str(), why);
    return;
  }
  morva_tib* tib = table_for(rec.table_id, true);
  if (tib == nullptr) {
    refuse(client, MORVA_REFUSED_NO_TABLE,
           route_what("route", index, rec.prefix, rec.prefix_len).c_str(),
           "table cannot be created");
    return;
  }
  RouteKey key{rec.table_id, {}, rec.prefix_len};
  std::memcpy(key.addr.data(), rec.prefix, MORVA_IPV6_LEN);
  touch_route(key);

  const bool had_nib = store_.find_nib(client, rec.table_id) != nullptr;
  morva_nib* nib = store_.nib_for(client, rec.table_id);
  morva_rte* rte = store_.add_route(tib, prefix_of(rec.prefix, rec.prefix_len));
  if (nib == nullptr || rte == nullptr) {
    // Counted and summed up at the end of the batch: one line per record would only be cut
    // short by the rate limiter when a large load meets a full RIB.
    count_refused(client, MORVA_REFUSED_NO_ROOM);
    if (rte != nullptr) after_paths_removed(tib, rte, key);
    return;
  }
  if (!had_nib) nibs_changed_ = true;

  morva_nh* nh = find_client_path(rte, nib, rec.gateway, rec.iod, rec.rnh_addr, rec.rnh_len);
  if (nh != nullptr) {
    update_path(nh, rec);
    store_.reorder_paths(rte, (client->flags & MORVA_PIB_FLAG_MULTICAST) != 0);
  } else {
    store::PathSpec spec;
    std::memcpy(spec.gateway, rec.gateway, MORVA_IPV6_LEN);
    spec.iod = rec.iod;
    copy_path_values(spec, rec);
    if (rec.rnh_len != 0) {
      // Recursive next hops resolve in the route's own table.
      Tracked* tracked = track(rec.table_id, rec.rnh_addr, rec.rnh_len);
      if (tracked == nullptr) {
        morvad_log(ADD_RPATH, prefix_text(rec.rnh_addr, rec.rnh_len).c_str());
        count_refused(client, MORVA_REFUSED_NEXT_HOP);
        after_paths_removed(tib, rte, key);
        return;
      }
      spec.rnh_entry = tracked->entry;
      std::memcpy(spec.rnh_addr, rec.rnh_addr, MORVA_IPV6_LEN);
      spec.rnh_prefix_len = rec.rnh_len;
    }
    nh = store_.add_path(rte, client, spec);
    if (nh == nullptr) {
      if (spec.rnh_entry != nullptr) released_entries_.insert(spec.rnh_entry);
      count_refused(client, MORVA_REFUSED_NO_ROOM);
      after_paths_removed(tib, rte, key);
      return;
    }
    if (rec.attr_len != 0) set_path_attr(nh, rec);
  }
  clear_aged(rte, key);
  // A path chosen for staleness is fresh again once the client sends it after its restart.
  mark_path_stale(nh, false);
  refresh_convergence_flag(rte);
  ++stats_.records_applied;
}

// A route left without paths either ages (when an interval is set) or goes.
void Applier::after_paths_removed(morva_tib* tib, morva_rte* rte, const RouteKey& key) {
  if (rte->paths != 0 || rte->mpaths != 0 || rte->clients != 0 || rte->mclients != 0) {
    refresh_convergence_flag(rte);
    return;
  }
  if (aged_interval_s_ > 0) {
    mark_aged(rte, key);
    return;
  }
  aged_routes_.erase(key);
  store_.remove_route(tib, key.prefix());
}

void Applier::delete_route_record(morva_pib* client, const morva_route_del_rec& rec,
                                  uint32_t index) {
  const std::string what = route_what("route deletion", index, rec.prefix, rec.prefix_len);
  if (const char* why = check_route_del(rec)) {
    refuse(client, MORVA_REFUSED_BAD_RECORD, what.c_str(), why);
    return;
  }
  morva_tib* tib = store_.find_table(rec.table_id);
  if (tib == nullptr) {
    refuse(client, MORVA_REFUSED_NO_TABLE, what.c_str(), "unknown table");
    return;
  }
  morva_rte* rte = store_.find_route(tib, prefix_of(rec.prefix, rec.prefix_len));
  morva_nib* nib = store_.find_nib(client, rec.table_id);
  if (rte == nullptr || nib == nullptr || store_.find_contribution(rte, nib) == nullptr) {
    // Deleting what is not there is the normal end of a withdrawal race, not an error.
    ++stats_.records_applied;
    return;
  }
  RouteKey key{rec.table_id, {}, rec.prefix_len};
  std::memcpy(key.addr.data(), rec.prefix, MORVA_IPV6_LEN);
  touch_route(key);
  if (rec.scope == MORVA_DEL_ALL_PATHS) {
    for (auto* nh = morva_link_to<morva_nh>(store_.find_contribution(rte, nib)->nh_list); nh;
         nh = morva_link_to<morva_nh>(nh->client_next)) {
      note_released(nh);
    }
    store_.remove_client_paths(rte, client, false);
  } else {
    morva_nh* nh = find_client_path(rte, nib, rec.gateway, rec.iod, rec.gateway, rec.rnh_len);
    if (nh != nullptr) {
      note_released(nh);
      store_.remove_path(rte, nh, false);
    }
  }
  after_paths_removed(tib, rte, key);
  ++stats_.records_applied;
}

void Applier::modify_route_record(morva_pib* client, const morva_route_mod_rec& rec) {
  const std::string where = prefix_text(rec.prefix, rec.prefix_len > 128 ? 128 : rec.prefix_len);
  if (const char* why = check_route_mod(rec)) {
    count_refused(client, MORVA_REFUSED_BAD_RECORD);
    morvad_log(MOD_ERROR, client->name, (where + ": " + why).c_str());
    return;
  }
  morva_tib* tib = store_.find_table(rec.table_id);
  morva_rte* rte = tib ? store_.find_route(tib, prefix_of(rec.prefix, rec.prefix_len)) : nullptr;
  morva_nib* nib = store_.find_nib(client, rec.table_id);
  morva_rte_nib* c = (rte && nib) ? store_.find_contribution(rte, nib) : nullptr;
  if (c == nullptr) {
    count_refused(client, tib == nullptr ? MORVA_REFUSED_NO_TABLE : MORVA_REFUSED_NO_ROUTE);
    const char* why = tib == nullptr ? ": unknown table" : ": the client has no such route";
    morvad_log(MOD_ERROR, client->name, (where + why).c_str());
    return;
  }
  RouteKey key{rec.table_id, {}, rec.prefix_len};
  std::memcpy(key.addr.data(), rec.prefix, MORVA_IPV6_LEN);
  touch_route(key);
  for (auto* nh = morva_link_to<morva_nh>(c->nh_list); nh;
       nh = morva_link_to<morva_nh>(nh->client_next)) {
    switch (rec.field) {
      case MORVA_MOD_METRIC:
        nh->metric = rec.value;
        break;
      case MORVA_MOD_TAG:
        nh->tag = rec.value;
        break;
      case MORVA_MOD_DISTANCE:
        nh->distance = static_cast<uint8_t>(rec.value);
        break;
      case MORVA_MOD_LINK_BW:
        nh->link_bw = rec.value;
        break;
    }
  }
  store_.reorder_paths(rte, false);
  store_.reorder_paths(rte, true);
  refresh_convergence_flag(rte);
  ++stats_.records_applied;
}

// Removes the client's paths in every table where it has a block: all of them, or only those
// still marked stale since its restart.
void Applier::remove_client_routes(morva_pib* client, bool only_stale) {
  std::vector<uint32_t> tables;
  ravl_iterator it;
  ravl_init_iterator(&client->nib_tree, &it);
  for (void* r = ravl_get_first_node(&client->nib_tree, &it); r;
       r = ravl_get_next_node(&client->nib_tree, &it)) {
    tables.push_back(static_cast<morva_nib*>(r)->table_id);
  }
  for (uint32_t table_id : tables) {
    morva_tib* tib = store_.find_table(table_id);
    morva_nib* nib = store_.find_nib(client, table_id);
    if (tib == nullptr || nib == nullptr) continue;
    // Collected first: removing paths may remove routes and their contributions.
    for (morva_rte* rte : store_.client_routes(nib)) {
      morva_rte_nib* c = store_.find_contribution(rte, nib);
      if (c == nullptr) continue;
      store::Prefix prefix;
      store_.route_home(rte, nullptr, &prefix);
      RouteKey key{table_id, {}, prefix.len};
      std::memcpy(key.addr.data(), prefix.addr, MORVA_IPV6_LEN);
      std::vector<morva_nh*> doomed;
      for (auto* nh = morva_link_to<morva_nh>(c->nh_list); nh;
           nh = morva_link_to<morva_nh>(nh->client_next)) {
        if (!only_stale || path_is_stale(nh)) doomed.push_back(nh);
      }
      if (doomed.empty()) continue;
      touch_route(key);
      for (morva_nh* nh : doomed) {
        note_released(nh);
        store_.remove_path(rte, nh, false);
      }
      after_paths_removed(tib, rte, key);
    }
  }
}

void Applier::delete_all_routes(morva_pib* client) {
  {
    MessageScope scope(*this);
    remove_client_routes(client, false);
  }
  flush_outgoing();
}

}  // namespace morva::apply
