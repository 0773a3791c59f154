// Recursive next hops: one shared entry per next hop and table, resolved by longest match to a
// direct path, re-resolved whenever a message changed a route of its table.
#include <cstring>
#include <string>

#include "apply/apply.h"
#include "apply/record_check.h"
#include "core/logging.h"
#include "platform/tree/patricia.h"

namespace morva::apply {
namespace {

bool is_zero(const uint8_t* addr) {
  for (int i = 0; i < MORVA_IPV6_LEN; ++i) {
    if (addr[i] != 0) return false;
  }
  return true;
}

// The first best path of the route that leads somewhere by itself: direct (no recursive next
// hop of its own) and IPv6.  Recursive routes never resolve others, so resolution cannot loop.
const morva_nh* usable_direct_path(const morva_rte* rte) {
  const morva_nh* nh = morva_link_to<morva_nh>(rte->paths);
  for (uint32_t i = 0; nh != nullptr && i < rte->best_count;
       ++i, nh = morva_link_to<morva_nh>(nh->next)) {
    if (nh->rnh == 0 && nh->nh_table_id < 0 && nh->nh_info != 0 &&
        (nh->flags & MORVA_NH_FLAG_TABLE) == 0) {
      return nh;
    }
  }
  return nullptr;
}

}  // namespace

Applier::Tracked* Applier::track(uint32_t table_id, const uint8_t* addr, uint8_t len) {
  std::pair<Addr, uint8_t> key;
  std::memcpy(key.first.data(), addr, MORVA_IPV6_LEN);
  key.second = len;
  auto& table = tracked_[table_id];
  if (auto it = table.find(key); it != table.end()) return &it->second;
  morva_rnh_entry* entry = store_.rnh_entry_for(table_id, addr, len);
  if (entry == nullptr) return nullptr;
  Tracked& tracked = table[key];
  tracked.entry = entry;
  tracked.len = len;
  touched_tables_.insert(table_id);
  resolve_entry(tracked);
  return &tracked;
}

void Applier::resolve_entry(Tracked& tracked) {
  morva_rnh_entry* entry = tracked.entry;
  morva_tib* tib = store_.find_table(entry->table_id);
  const morva_nh* via = nullptr;
  if (tib != nullptr && tib->route_tree != 0) {
    pt_leaf* leaves[PT_MAX_COVERING];
    uint32_t count = 0;
    pt_lookup_return_leafs(tib->route_tree, entry->addr, tracked.len, leaves, &count);
    for (uint32_t i = count; i-- > 0 && via == nullptr;) {
      if (auto* rte = morva_link_to<morva_rte>(morva_leaf_route(leaves[i]))) {
        via = usable_direct_path(rte);
      }
    }
  }
  const auto* current = morva_link_to<morva_resolution>(entry->resolution);
  if (via == nullptr) {
    if (current != nullptr) {
      store_.clear_resolution(entry);
      ++stats_.resolutions_changed;
    }
    return;
  }
  const auto* info = morva_link_to<morva_nh_info>(via->nh_info);
  // An attached route (no gateway) delivers to the next hop itself.
  const uint8_t* fwd = is_zero(info->u.gateway) ? entry->addr : info->u.gateway;
  if (current != nullptr && current->iod == info->iod &&
      std::memcmp(current->fwd_addr, fwd, MORVA_IPV6_LEN) == 0) {
    return;
  }
  uint8_t fwd_copy[MORVA_IPV6_LEN];
  std::memcpy(fwd_copy, fwd, MORVA_IPV6_LEN);
  store_.resolve(entry, fwd_copy, info->iod);
  ++stats_.resolutions_changed;
}

void Applier::note_released(const morva_nh* nh) {
  if (nh->rnh == 0) return;
  const auto* info = morva_link_to<morva_nh_info>(nh->nh_info);
  if (info != nullptr && info->u.recursive.rnh_entry != 0) {
    released_entries_.insert(morva_link_to<morva_rnh_entry>(info->u.recursive.rnh_entry));
  }
}

// Only the entries that lost a user can have become unused.
void Applier::forget_unused_entries() {
  for (morva_rnh_entry* entry : released_entries_) {
    auto table = tracked_.find(entry->table_id);
    if (table == tracked_.end()) continue;
    std::pair<Addr, uint8_t> key;
    std::memcpy(key.first.data(), entry->addr, MORVA_IPV6_LEN);
    key.second = store_.rnh_entry_prefix_len(entry);
    auto it = table->second.find(key);
    if (it == table->second.end() || it->second.entry != entry) continue;
    if (it->second.registrants.empty() && store_.rnh_entry_users(entry) == 0) {
      store_.remove_rnh_entry(entry);
      table->second.erase(it);
      if (table->second.empty()) tracked_.erase(table);
    }
  }
  released_entries_.clear();
}

// A next hop's resolution depends only on the routes that cover it, so a changed prefix
// concerns the entries inside it: one range of the table's address-ordered entries.  A message
// that changed more prefixes than the table tracks next hops looks every entry up again instead.
void Applier::reresolve_touched_tables() {
  forget_unused_entries();
  for (uint32_t table_id : touched_tables_) {
    auto table = tracked_.find(table_id);
    auto changed = changed_prefixes_.find(table_id);
    if (table == tracked_.end() || changed == changed_prefixes_.end()) continue;
    auto& entries = table->second;
    if (changed->second.size() >= entries.size()) {
      for (auto& [key, tracked] : entries) resolve_entry(tracked);
      continue;
    }
    std::set<Tracked*> concerned;
    for (const auto& [prefix, len] : changed->second) {
      Addr last = prefix;
      for (uint32_t bit = len; bit < 128; ++bit) last[bit / 8] |= uint8_t(0x80u >> (bit % 8));
      for (auto it = entries.lower_bound({prefix, 0});
           it != entries.end() && it->first.first <= last; ++it) {
        if (len <= it->first.second) concerned.insert(&it->second);
      }
    }
    for (Tracked* tracked : concerned) resolve_entry(*tracked);
  }
  touched_tables_.clear();
  changed_prefixes_.clear();
}

void Applier::add_rnh_record(morva_pib* client, const morva_rnh_rec& rec, uint32_t index) {
  if (const char* why = check_rnh(rec)) {
    const std::string what = "RNH " + std::to_string(index) + " (" +
                             prefix_text(rec.addr, rec.addr_len > 128 ? 128 : rec.addr_len) + ")";
    refuse(client, MORVA_REFUSED_BAD_RECORD, what.c_str(), why);
    return;
  }
  if (store_.find_table(rec.table_id) == nullptr && table_for(rec.table_id, true) == nullptr) {
    refuse(client, MORVA_REFUSED_NO_TABLE, "RNH", "table cannot be created");
    return;
  }
  Tracked* tracked = track(rec.table_id, rec.addr, rec.addr_len);
  if (tracked == nullptr) {
    count_refused(client, MORVA_REFUSED_NO_ROOM);
    return;
  }
  auto [registrant, fresh] = tracked->registrants.try_emplace(client);
  if (fresh) count_tracked(client, +1);
  registrant->second.insert(rec.cookie);
  ++stats_.records_applied;
}

void Applier::delete_rnh_record(morva_pib* client, const morva_rnh_rec& rec, uint32_t index) {
  if (rec.addr_len > 128 || store_.find_table(rec.table_id) == nullptr) {
    const std::string what = "RNH deletion " + std::to_string(index);
    refuse(client, rec.addr_len > 128 ? MORVA_REFUSED_BAD_RECORD : MORVA_REFUSED_NO_TABLE,
           what.c_str(), rec.addr_len > 128 ? "next hop length above 128" : "unknown table");
    return;
  }
  std::pair<Addr, uint8_t> key;
  std::memcpy(key.first.data(), rec.addr, MORVA_IPV6_LEN);
  key.second = rec.addr_len;
  auto table = tracked_.find(rec.table_id);
  if (table != tracked_.end()) {
    if (auto it = table->second.find(key); it != table->second.end()) {
      if (it->second.registrants.erase(client) != 0) {
        released_entries_.insert(it->second.entry);
        count_tracked(client, -1);
      }
    }
  }
  ++stats_.records_applied;
}

void Applier::delete_all_rnhs(morva_pib* client) {
  {
    MessageScope scope(*this);
    for (auto& [table_id, table] : tracked_) {
      for (auto& [addr, tracked] : table) {
        if (tracked.registrants.erase(client) != 0) {
          released_entries_.insert(tracked.entry);
          count_tracked(client, -1);
        }
      }
    }
  }
  flush_outgoing();
}

size_t Applier::tracked_rnh_count() const {
  size_t n = 0;
  for (const auto& [table_id, table] : tracked_) n += table.size();
  return n;
}

}  // namespace morva::apply
