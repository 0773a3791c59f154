// Client state: convergence per table and in all tables, the stale time of a restarting client,
// aged routes, and a client's arrival and departure.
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

// Keeps what the server remembers about clients between requests: convergence flags and watches,
// stale times by name, and deadlines for stale paths and aged routes. A restart or an aged route
// sets a deadline, next_deadline reports the earliest, and run_timers acts on those that have
// passed. Most changes run in a MessageScope inside an inner block, and flush_outgoing follows
// once that block has closed, so messages leave after the state is updated.
std::vector<morva_nib*> nibs_of(morva_pib* client) {
  std::vector<morva_nib*> nibs;
  ravl_iterator it;
  ravl_init_iterator(&client->nib_tree, &it);
  // The walk ends before the caller touches a block, so no tree iterator is open while flags and
  // routes change.
  for (void* r = ravl_get_first_node(&client->nib_tree, &it); r;
       r = ravl_get_next_node(&client->nib_tree, &it)) {
    nibs.push_back(static_cast<morva_nib*>(r));
  }
  return nibs;
}

}  // namespace

void Applier::set_converged(morva_pib* client, uint32_t table_id) {
  {
    MessageScope scope(*this);
    if (store_.find_table(table_id) == nullptr) {
      refuse(client, MORVA_REFUSED_NO_TABLE, "convergence", "unknown table");
      return;
    }
    morva_nib* nib = store_.nib_for(client, table_id);
    if (nib == nullptr) {
      morvad_log(NOSMEM, "a client block");
      return;
    }
    // nib_for may just have made this block, whose redistribution mask and client bytes
    // refresh_redistribution still has to fill.
    nibs_changed_ = true;
    if ((nib->flags & MORVA_NIB_FLAG_CONVERGED) == 0) {
      nib->flags |= MORVA_NIB_FLAG_CONVERGED;
      refresh_convergence_flags(nib);
    }
    // Runs even when the flag was already set, so a repeated convergence is announced again and
    // can still answer a waiting watch.
    converged_in(client, table_id);
  }
  flush_outgoing();
}

// Convergence in all tables is convergence in every table the client takes part in.
void Applier::set_converged_all(morva_pib* client) {
  {
    MessageScope scope(*this);
    for (morva_nib* nib : nibs_of(client)) {
      if ((nib->flags & MORVA_NIB_FLAG_CONVERGED) == 0) {
        nib->flags |= MORVA_NIB_FLAG_CONVERGED;
        refresh_convergence_flags(nib);
      }
      converged_in(client, nib->table_id);
    }
    // Watches registered with table 0 wait for this call; request_convergence_notify does not
    // answer them at once, even when every table has converged.
    converged_in(client, 0);
  }
  flush_outgoing();
}

void Applier::request_convergence_notify(morva_pib* client, uint32_t table_id, const char* name) {
  {
    MessageScope scope(*this);
    // Stored first and taken back below if the answer is already known. Nothing in between changes
    // the list, so pop_back removes exactly this watch.
    convergence_watches_.push_back({client, table_id, name});
    // Already converged: the watcher hears it at once.
    if (morva_pib* target = store_.find_client(name)) {
      if (table_id != 0) {
        if (morva_nib* nib = store_.find_nib(target, table_id);
            nib != nullptr && (nib->flags & MORVA_NIB_FLAG_CONVERGED) != 0) {
          morva_converged_nfy_rec rec{};
          rec.table_id = table_id;
          std::strncpy(rec.name, name, MORVA_NAME_LEN - 1);
          queue_notification(client, MORVA_NFY_CONVERGED, 0, &rec, 1, sizeof rec);
          convergence_watches_.pop_back();
        }
      }
    }
  }
  flush_outgoing();
}

// Tells the subscribers to client events first, then the watches on this client name and table. A
// watch is good for one answer and is erased once its notification is queued, so a watcher that
// wants the next convergence has to ask again.
void Applier::converged_in(const morva_pib* client, uint32_t table_id) {
  client_event(client, MORVA_CLIENT_CONVERGED, table_id);
  for (auto it = convergence_watches_.begin(); it != convergence_watches_.end();) {
    if (it->name == client->name && it->table_id == table_id) {
      morva_converged_nfy_rec rec{};
      rec.table_id = table_id;
      std::strncpy(rec.name, client->name, MORVA_NAME_LEN - 1);
      queue_notification(it->watcher, MORVA_NFY_CONVERGED, 0, &rec, 1, sizeof rec);
      it = convergence_watches_.erase(it);
    } else {
      ++it;
    }
  }
}

void Applier::set_stale_time(morva_pib* client, uint32_t seconds) {
  // 0 is what stale_time returns for a client that never set one, so it cannot be stored as a
  // value.
  if (seconds == 0) {
    refuse(client, MORVA_REFUSED_BAD_RECORD, "stale time", "stale time 0");
    return;
  }
  // Keyed by name, not by client pointer, and left in place by forget_client, so the setting
  // outlives the client's block.
  stale_times_[client->name] = seconds;
}

uint32_t Applier::stale_time(const char* client_name) const {
  auto it = stale_times_.find(client_name);
  return it == stale_times_.end() ? 0 : it->second;
}

void Applier::set_aged_route_interval(int32_t seconds) {
  if (seconds < MORVA_AGED_RT_INTERVAL_MIN || seconds > MORVA_AGED_RT_INTERVAL_MAX) {
    refuse(nullptr, MORVA_REFUSED_BAD_RECORD, "aged-route interval", "interval out of range");
    return;
  }
  // Applies to routes that age from now on; deadlines already in aged_routes_ keep the interval
  // they were given.
  aged_interval_s_ = seconds;
}

void Applier::mark_aged(morva_rte* rte, const RouteKey& key) {
  rte->flags |= MORVA_RTE_FLAG_AGED;
  refresh_convergence_flag(rte);  // no contributions left: not converged
  rte->best_count = 0;
  rte->mbest_count = 0;
  // Widened to 64 bits before the multiplication, which in 32 bits would wrap above 4294967
  // seconds. With an interval of 60 and a clock at 5000 ms the deadline is 65000. Marking the same
  // route again replaces its deadline.
  aged_routes_[key] = clock_() + uint64_t{static_cast<uint32_t>(aged_interval_s_)} * 1000u;
}

void Applier::clear_aged(morva_rte* rte, const RouteKey& key) {
  if ((rte->flags & MORVA_RTE_FLAG_AGED) == 0) return;
  rte->flags &= static_cast<uint8_t>(~MORVA_RTE_FLAG_AGED);
  aged_routes_.erase(key);
}

// Before the client's first request, so every block it gets copies the multicast bit.
void Applier::client_added(morva_pib* client) {
  MessageScope scope(*this);
  if (config_.is_multicast(client->name)) client->flags |= MORVA_PIB_FLAG_MULTICAST;
  // While nobody held this client's index, other clients' masks gave it the default policy; they
  // must be recomputed now that its name is known.
  nibs_changed_ = true;
}

// A restarting client's paths stay, marked stale, for its stale time; what it does not send
// again by then is removed.  A client that never set a stale time starts from nothing.
void Applier::client_restarted(morva_pib* client) {
  {
    MessageScope scope(*this);
    const uint32_t stale = stale_time(client->name);
    if (stale == 0) {
      remove_client_routes(client, false);
    } else {
      for (morva_nib* nib : nibs_of(client)) {
        nib->flags &= ~MORVA_NIB_FLAG_CONVERGED;
        refresh_convergence_flags(nib);
        for (morva_rte* rte : store_.client_routes(nib)) {
          if (morva_rte_nib* c = store_.find_contribution(rte, nib)) {
            // client_next links the paths of this one contribution, so other clients' paths on the
            // same route are not marked.
            for (auto* nh = morva_link_to<morva_nh>(c->nh_list); nh;
                 nh = morva_link_to<morva_nh>(nh->client_next)) {
              mark_path_stale(nh, true);
            }
          }
        }
      }
      // Another restart before the deadline replaces it, giving the client its full stale time
      // again.
      stale_deadlines_[client] = clock_() + uint64_t{stale} * 1000u;
    }
  }
  flush_outgoing();
}

void Applier::remove_client(morva_pib* client) {
  // Must come before the store drops the client: it walks the client's blocks, and its flush still
  // reads client names through pointers.
  forget_client(client);
  MessageScope scope(*this);
  store_.remove_client(client);
  nibs_changed_ = true;
}

void Applier::forget_client(morva_pib* client) {
  {
    MessageScope scope(*this);
    remove_client_routes(client, false);
    for (auto& [table_id, table] : tracked_) {
      for (auto& [addr, tracked] : table) {
        if (tracked.registrants.erase(client) != 0) {
          // The entry is only noted here, because forget_unused_entries erases from the maps being
          // looped over. It goes only if no registrant and no path still uses it.
          released_entries_.insert(tracked.entry);
          count_tracked(client, -1);
        }
      }
    }
    // These are keyed by pointer; left behind, they could pass to a later client at the same
    // address.
    stale_deadlines_.erase(client);
    notify_.erase(client);
    // Only watches this client asked for go; those others hold on its name stay and can be
    // answered if it returns.
    std::erase_if(convergence_watches_,
                  [&](const ConvergenceWatch& w) { return w.watcher == client; });
  }
  flush_outgoing();
}

void Applier::run_timers() {
  const uint64_t now = clock_();
  {
    MessageScope scope(*this);
    for (auto it = stale_deadlines_.begin(); it != stale_deadlines_.end();) {
      if (it->second <= now) {
        remove_client_routes(const_cast<morva_pib*>(it->first), true);
        it = stale_deadlines_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = aged_routes_.begin(); it != aged_routes_.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      // Copied because the erase below destroys the map node that holds the key.
      const RouteKey key = it->first;
      it = aged_routes_.erase(it);
      morva_tib* tib = store_.find_table(key.table_id);
      morva_rte* rte = tib ? store_.find_route(tib, key.prefix()) : nullptr;
      // The route may have gained paths or vanished since it aged, so its present state decides
      // and not the expired deadline.
      if (rte != nullptr && (rte->flags & MORVA_RTE_FLAG_AGED) != 0 && rte->paths == 0 &&
          rte->mpaths == 0) {
        // Touched while the route still exists, so its state before the removal can be recorded.
        touch_route(key);
        store_.remove_route(tib, key.prefix());
      }
    }
  }
  flush_outgoing();
}

// Returns an absolute time on the clock_ scale, or 0 when nothing is pending. With deadlines 9000
// and 7000 it returns 7000.
uint64_t Applier::next_deadline() const {
  uint64_t next = 0;
  auto consider = [&](uint64_t t) {
    if (next == 0 || t < next) next = t;
  };
  for (const auto& [client, t] : stale_deadlines_) consider(t);
  for (const auto& [key, t] : aged_routes_) consider(t);
  return next;
}

}  // namespace morva::apply
