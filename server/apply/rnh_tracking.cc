// Recursive next hops: one shared entry per next hop and table, resolved by longest match through
// direct and recursive routes alike, re-resolved when a message changed a route covering it or an
// entry it rests on.
#include <algorithm>
#include <cstring>
#include <string>

#include "apply/apply.h"
#include "apply/record_check.h"
#include "core/logging.h"
#include "daemon/server_log.h"
#include "platform/tree/patricia.h"

namespace morva::apply {
namespace {

bool is_zero(const uint8_t* addr) {
  for (int i = 0; i < MORVA_IPV6_LEN; ++i) {
    if (addr[i] != 0) return false;
  }
  return true;
}

// Paths that can carry an IPv6 next hop's traffic: IPv6, with next-hop data, not into a table.
bool forwards_ipv6(const morva_nh* nh) {
  return nh->nh_table_id < 0 && nh->nh_info != 0 && (nh->flags & MORVA_NH_FLAG_TABLE) == 0;
}

// Deeper than this the resolver stops descending; an entry is only ever resolved through at
// most the configured depth, so nothing below this cut could have been used from the bottom.
uint32_t stack_cut(uint32_t depth_limit) { return depth_limit + 1; }

bool same_outcome(const morva_resolution* current, bool resolved, const uint8_t* fwd,
                  uint32_t iod) {
  if (current == nullptr || !resolved) return (current == nullptr) == !resolved;
  return current->iod == iod && std::memcmp(current->fwd_addr, fwd, MORVA_IPV6_LEN) == 0;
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
  new_entries_.insert(&tracked);
  return &tracked;
}

Applier::Tracked* Applier::tracked_of(const morva_rnh_entry* entry) {
  if (entry == nullptr) return nullptr;
  auto table = tracked_.find(entry->table_id);
  if (table == tracked_.end()) return nullptr;
  std::pair<Addr, uint8_t> key;
  std::memcpy(key.first.data(), entry->addr, MORVA_IPV6_LEN);
  key.second = store_.rnh_entry_prefix_len(entry);
  auto it = table->second.find(key);
  return it != table->second.end() && it->second.entry == entry ? &it->second : nullptr;
}

Applier::Outcome Applier::current_outcome(const Tracked& tracked) const {
  Outcome out;
  out.looped = tracked.looped;
  out.too_deep = tracked.too_deep;
  out.depth = tracked.depth;
  if (const auto* res = morva_link_to<morva_resolution>(tracked.entry->resolution)) {
    out.resolved = true;
    std::memcpy(out.fwd, res->fwd_addr, MORVA_IPV6_LEN);
    out.iod = res->iod;
  }
  return out;
}

// Whether the path carries `tracked`'s traffic; fills *out when it does.  A recursive path does
// when its own entry resolves within the depth limit.
bool Applier::path_outcome(const morva_nh* nh, Tracked& tracked, ResolvePass& pass,
                           Outcome* out) {
  const auto* info = morva_link_to<morva_nh_info>(nh->nh_info);
  if (nh->rnh == 0) {
    // An attached route (no gateway) delivers to the next hop itself.
    const uint8_t* fwd = is_zero(info->u.gateway) ? tracked.entry->addr : info->u.gateway;
    std::memcpy(out->fwd, fwd, MORVA_IPV6_LEN);
    out->iod = info->iod;
    out->depth = 0;
    out->resolved = true;
    return true;
  }
  Tracked* next = tracked_of(morva_link_to<morva_rnh_entry>(info->u.recursive.rnh_entry));
  if (next == nullptr) return false;
  out->watches.insert(next);
  const Outcome via = resolve_in_pass(*next, pass);
  out->cut = out->cut || via.cut;
  if (!via.resolved) return false;
  if (via.depth + 1 > config_.recursion_depth) {
    out->too_deep = true;
    return false;
  }
  std::memcpy(out->fwd, via.fwd, MORVA_IPV6_LEN);
  out->iod = via.iod;
  out->depth = via.depth + 1;
  out->resolved = true;
  return true;
}

// Entries not re-resolved in this pass keep what they have.  An entry met again while it is
// being resolved closes a loop: every entry from there to the top of the stack rests on itself
// and stays unresolved.  An outcome worked out below the stack's cut is exact only for the entry
// at the bottom, so only that one is kept.
Applier::Outcome Applier::resolve_in_pass(Tracked& tracked, ResolvePass& pass) {
  if (auto it = pass.done.find(&tracked); it != pass.done.end()) return it->second;
  if (pass.dirty.count(&tracked) == 0) return current_outcome(tracked);
  Outcome out;
  if (auto at = std::find(pass.stack.begin(), pass.stack.end(), &tracked);
      at != pass.stack.end()) {
    pass.in_loop.insert(at, pass.stack.end());
    out.looped = true;
    return out;
  }
  if (pass.stack.size() >= stack_cut(config_.recursion_depth)) {
    out.cut = true;
    return out;
  }
  pass.stack.push_back(&tracked);
  morva_tib* tib = store_.find_table(tracked.entry->table_id);
  if (tib != nullptr && tib->route_tree != 0) {
    pt_leaf* leaves[PT_MAX_COVERING];
    uint32_t count = 0;
    pt_lookup_return_leafs(tib->route_tree, tracked.entry->addr, tracked.len, leaves, &count);
    for (uint32_t i = count; i-- > 0 && !out.resolved && !pass.in_loop.count(&tracked);) {
      const auto* rte = morva_link_to<morva_rte>(morva_leaf_route(leaves[i]));
      if (rte == nullptr) continue;
      const auto* nh = morva_link_to<morva_nh>(rte->paths);
      for (uint32_t j = 0; nh != nullptr && j < rte->best_count;
           ++j, nh = morva_link_to<morva_nh>(nh->next)) {
        if (forwards_ipv6(nh) && path_outcome(nh, tracked, pass, &out)) break;
        if (pass.in_loop.count(&tracked)) break;
      }
    }
  }
  pass.stack.pop_back();
  if (pass.in_loop.count(&tracked)) {
    out.resolved = false;
    out.looped = true;
  }
  if (!out.cut || pass.stack.empty()) {
    out.cut = false;
    pass.done[&tracked] = out;
  }
  return out;
}

// Writes an outcome to the entry and keeps the dependency links both ways.
void Applier::settle(Tracked& tracked, Outcome& outcome) {
  for (Tracked* w : tracked.watches) w->watchers.erase(&tracked);
  tracked.watches = std::move(outcome.watches);
  for (Tracked* w : tracked.watches) w->watchers.insert(&tracked);
  const std::string name = prefix_text(tracked.entry->addr, tracked.len);
  if (outcome.looped && !tracked.looped) morva_log_msg(&msg_error_MORVA_RNH_LOOP_ERROR, name.c_str());
  if (outcome.too_deep && !tracked.too_deep) {
    const std::string head = "Recursive next hop " + name;
    const std::string why = "a path resolves through more than " +
                            std::to_string(config_.recursion_depth) + " recursive routes";
    morva_log_msg(&msg_error_MORVA_MORE_INFO_ERROR, head.c_str(), why.c_str());
  }
  tracked.looped = outcome.looped;
  tracked.too_deep = outcome.too_deep;
  tracked.depth = outcome.depth;
  morva_rnh_entry* entry = tracked.entry;
  const auto* current = morva_link_to<morva_resolution>(entry->resolution);
  if (same_outcome(current, outcome.resolved, outcome.fwd, outcome.iod)) return;
  if (outcome.resolved) {
    store_.resolve(entry, outcome.fwd, outcome.iod);
  } else {
    store_.clear_resolution(entry);
  }
  ++stats_.resolutions_changed;
}

void Applier::note_released(const morva_nh* nh) {
  if (nh->rnh == 0) return;
  const auto* info = morva_link_to<morva_nh_info>(nh->nh_info);
  if (info != nullptr && info->u.recursive.rnh_entry != 0) {
    released_entries_.insert(morva_link_to<morva_rnh_entry>(info->u.recursive.rnh_entry));
  }
}

void Applier::forget_tracked(Tracked& tracked) {
  for (Tracked* w : tracked.watches) w->watchers.erase(&tracked);
  for (Tracked* w : tracked.watchers) w->watches.erase(&tracked);
  new_entries_.erase(&tracked);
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
      forget_tracked(it->second);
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
void Applier::collect_concerned_entries(std::set<Tracked*>* dirty) {
  dirty->insert(new_entries_.begin(), new_entries_.end());
  for (uint32_t table_id : touched_tables_) {
    auto table = tracked_.find(table_id);
    auto changed = changed_prefixes_.find(table_id);
    if (table == tracked_.end() || changed == changed_prefixes_.end()) continue;
    auto& entries = table->second;
    if (changed->second.size() >= entries.size()) {
      for (auto& [key, tracked] : entries) dirty->insert(&tracked);
      continue;
    }
    for (const auto& [prefix, len] : changed->second) {
      Addr last = prefix;
      for (uint32_t bit = len; bit < 128; ++bit) last[bit / 8] |= uint8_t(0x80u >> (bit % 8));
      for (auto it = entries.lower_bound({prefix, 0});
           it != entries.end() && it->first.first <= last; ++it) {
        if (len <= it->first.second) dirty->insert(&it->second);
      }
    }
  }
}

// The concerned entries and everything that rests on them, resolved together so that a chain
// or a loop is seen whole; routes whose recursive paths change resolution are snapshotted
// before anything is written, so their subscribers hear of it.
void Applier::reresolve_touched_tables() {
  forget_unused_entries();
  ResolvePass pass;
  collect_concerned_entries(&pass.dirty);
  std::vector<Tracked*> work(pass.dirty.begin(), pass.dirty.end());
  while (!work.empty()) {
    Tracked* t = work.back();
    work.pop_back();
    for (Tracked* w : t->watchers) {
      if (pass.dirty.insert(w).second) work.push_back(w);
    }
  }
  for (Tracked* t : pass.dirty) {
    if (pass.done.count(t) == 0) (void)resolve_in_pass(*t, pass);
  }
  std::set<const morva_rnh_entry*> changed;
  for (auto& [t, outcome] : pass.done) {
    const auto* current = morva_link_to<morva_resolution>(t->entry->resolution);
    if (!same_outcome(current, outcome.resolved, outcome.fwd, outcome.iod)) changed.insert(t->entry);
  }
  if (watching_ && !changed.empty()) snapshot_routes_resting_on(changed);
  for (auto& [t, outcome] : pass.done) settle(*t, outcome);
  new_entries_.clear();
  touched_tables_.clear();
  changed_prefixes_.clear();
}

namespace {

struct RestingWalk {
  const std::set<const morva_rnh_entry*>* entries;
  std::vector<std::pair<std::array<uint8_t, MORVA_IPV6_LEN>, uint8_t>> prefixes;
};

int note_if_resting(pt_leaf* leaf, void* ctx) {
  auto& walk = *static_cast<RestingWalk*>(ctx);
  const auto* rte = morva_link_to<morva_rte>(morva_leaf_route(leaf));
  if (rte == nullptr) return 0;
  for (const auto* nh = morva_link_to<morva_nh>(rte->paths); nh;
       nh = morva_link_to<morva_nh>(nh->next)) {
    const auto* info = morva_link_to<morva_nh_info>(nh->nh_info);
    if (nh->rnh == 0 || info == nullptr) continue;
    if (walk.entries->count(morva_link_to<morva_rnh_entry>(info->u.recursive.rnh_entry)) != 0) {
      const uint8_t* key = nullptr;
      uint16_t length = 0;
      pt_get_key(leaf, &key, &length);
      std::pair<std::array<uint8_t, MORVA_IPV6_LEN>, uint8_t> p;
      std::memcpy(p.first.data(), key, MORVA_IPV6_LEN);
      p.second = static_cast<uint8_t>(length);
      walk.prefixes.push_back(p);
      return 0;
    }
  }
  return 0;
}

}  // namespace

// Paths do not know their route, so the tables of the changed entries are walked.  This runs only
// while someone subscribes and only for messages that changed a resolution.
void Applier::snapshot_routes_resting_on(const std::set<const morva_rnh_entry*>& entries) {
  std::set<uint32_t> tables;
  for (const morva_rnh_entry* e : entries) tables.insert(e->table_id);
  for (uint32_t table_id : tables) {
    morva_tib* tib = store_.find_table(table_id);
    if (tib == nullptr || tib->route_tree == 0) continue;
    RestingWalk walk{&entries, {}};
    pt_walk(tib->route_tree, note_if_resting, &walk);
    for (const auto& [addr, len] : walk.prefixes) snapshot_route(RouteKey{table_id, addr, len});
  }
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
