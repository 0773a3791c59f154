// The RIB server's writer of client requests: route and RNH batches, modify and delete-all,
// recursive next-hop tracking, convergence, stale paths, aged routes, notifications and the
// redistribution policy, all applied to the shared RIB through the RIB store.
//
// Every request is applied under one hold of the write lock, so a reader sees a message either
// not at all or whole.  A bad record is refused with a log line naming the client and the reason;
// the message's other records still apply.  Notifications are built under the lock and handed to
// the Notifier after it is released.
//
// Not thread-safe: the server's one request thread calls everything here.
#pragma once

#include <morva/layout.h>
#include <morva/records.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "apply/apply_config.h"
#include "store/store.h"

namespace morva::apply {

// Delivers a server-to-client message on the client's transport handle.  False when it could
// not be sent; the notification then stays unacknowledged and counts towards the backlog.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual bool send(const morva_pib* to, const void* message, size_t length) = 0;
};

// The store's form of a prefix given as 16 address bytes and a length.
inline store::Prefix prefix_of(const uint8_t* addr, uint8_t len) {
  store::Prefix p;
  std::memcpy(p.addr, addr, MORVA_IPV6_LEN);
  p.len = len;
  return p;
}

// Milliseconds of a monotonic clock; tests replace it.
using Clock = std::function<uint64_t()>;
uint64_t monotonic_ms();

// Counts for tests, the trace and the CLI.
struct ApplyStats {
  uint64_t records_applied = 0;
  uint64_t records_refused = 0;
  uint64_t notifications_sent = 0;
  uint64_t notifications_dropped = 0;
  uint64_t resolutions_changed = 0;
};

class Applier {
 public:
  Applier(store::Store& store, ApplyConfig config, Notifier* notifier = nullptr,
          Clock clock = &monotonic_ms);
  Applier(const Applier&) = delete;
  Applier& operator=(const Applier&) = delete;

  // Creates the configuration's tables (the default table already exists).  False, logged, when
  // one cannot be created.
  bool install_tables();

  // One whole request from `sender` (the PIB its header names, already checked against the
  // connection by the server).  Unknown request types are left to the caller: false.
  bool apply_message(morva_pib* sender, const void* message, size_t length);

  // Request families, each one write-lock hold.  Records are read unaligned from `records`.
  void add_routes(morva_pib* client, const void* records, uint32_t count);
  void delete_routes(morva_pib* client, const void* records, uint32_t count);
  void modify_routes(morva_pib* client, const void* records, uint32_t count, uint32_t length);
  void add_rnhs(morva_pib* client, const void* records, uint32_t count);
  void delete_rnhs(morva_pib* client, const void* records, uint32_t count);
  void delete_all_routes(morva_pib* client);
  void delete_all_rnhs(morva_pib* client);
  void set_converged(morva_pib* client, uint32_t table_id);
  void set_converged_all(morva_pib* client);
  void request_convergence_notify(morva_pib* client, uint32_t table_id, const char* name);
  void set_stale_time(morva_pib* client, uint32_t seconds);
  void set_aged_route_interval(int32_t seconds);
  void notify_request(morva_pib* client, uint32_t key, const char* name, uint8_t kinds,
                      uint32_t param);
  void denotify_request(morva_pib* client, uint32_t key, const char* name);
  // An acknowledgement block (the 48 bytes the client hands back); `route_kind` is true for
  // minor 8 (route notifications), false for minor 16 (convergence notifications).
  void acknowledge(morva_pib* client, const morva_batch_hdr& block, bool route_kind);

  // Client life.  client_added sets the newcomer's redistribution bits in every block;
  // client_restarted keeps the client's paths as stale for its stale time (or drops them when it
  // set none); remove_client forgets the client and removes it from the RIB.
  // Tells the subscribers of client events (MORVA_NOTIFY_CLIENTS) that `client` registered,
  // left or converged (MORVA_CLIENT_*).
  void client_event(const morva_pib* client, uint8_t event, uint32_t table_id = 0);
  void client_added(morva_pib* client);
  void client_restarted(morva_pib* client);
  void remove_client(morva_pib* client);
  // What remove_client does short of removing the PIB, for a caller that removes it itself.
  void forget_client(morva_pib* client);

  // Timers: stale paths past their time and aged routes past the interval are removed.
  // next_deadline() is 0 when nothing is pending.
  void run_timers();
  uint64_t next_deadline() const;

  const ApplyStats& stats() const { return stats_; }
  const ApplyConfig& config() const { return config_; }
  int32_t aged_route_interval() const { return aged_interval_s_; }
  uint32_t stale_time(const char* client_name) const;
  size_t unacked_notifications(const morva_pib* client) const;
  size_t tracked_rnh_count() const;

 private:
  using Addr = std::array<uint8_t, MORVA_IPV6_LEN>;
  struct RouteKey {
    uint32_t table_id;
    Addr addr;
    uint8_t len;
    auto operator<=>(const RouteKey&) const = default;
    store::Prefix prefix() const { return prefix_of(addr.data(), len); }
  };
  // A next-hop entry this server tracks: for recursive paths (the store counts those users) and
  // for the clients that registered it (counted here).
  //
  // An entry resolves through the most specific covering route that has a usable best path: a
  // direct one, or a recursive one whose own entry is resolved (to any depth, within the
  // configured limit).  `watches` are the entries whose resolution this one's depended on when
  // it was last resolved; `watchers` the reverse, so a change re-resolves exactly its dependants.
  struct Tracked {
    morva_rnh_entry* entry = nullptr;
    uint8_t len = 128;
    std::map<const morva_pib*, std::set<uint32_t>> registrants;  // client -> its cookies
    uint32_t depth = 0;  // recursive routes between the entry and its direct path
    bool looped = false;
    bool too_deep = false;
    std::set<Tracked*> watches;
    std::set<Tracked*> watchers;
  };
  // One resolution's answer, before it is written to the entry.
  struct Outcome {
    bool resolved = false;
    bool looped = false;
    bool too_deep = false;
    uint8_t fwd[MORVA_IPV6_LEN] = {};
    uint32_t iod = 0;
    uint32_t depth = 0;
    bool cut = false;  // worked out with part of its chain below the resolver's cut
    std::set<Tracked*> watches;
  };
  // The entries one message re-resolves, with what has been worked out so far.
  struct ResolvePass {
    std::set<Tracked*> dirty;
    std::map<Tracked*, Outcome> done;
    std::vector<Tracked*> stack;
    std::set<Tracked*> in_loop;
  };
  // A path as a notification compares it: identity, preference, flags, and for a recursive path
  // where its next hop resolves to (interface and the address's four words).
  using PathSignature = std::array<uint32_t, 9>;
  // What a route's lists looked like before this message touched it, for notifications.
  struct Snapshot {
    std::vector<PathSignature> best;
    std::vector<PathSignature> backup;
    bool existed = false;
    bool aged = false;
  };
  struct Subscription {
    uint32_t key;
    std::string name;
    uint8_t kinds;
    uint32_t param;
  };
  struct ClientNotify {
    std::vector<Subscription> subscriptions;
    std::map<uint32_t, uint64_t> unacked;  // sequence -> time sent
    uint32_t next_seq = 1;
    bool overflow_logged = false;
  };
  struct ConvergenceWatch {
    const morva_pib* watcher;
    uint32_t table_id;  // 0: every table
    std::string name;
  };
  struct Outgoing {
    const morva_pib* to;
    std::vector<uint8_t> bytes;
  };

  // One message: the write lock, then the bookkeeping that follows every change.
  class MessageScope {
   public:
    explicit MessageScope(Applier& applier);
    ~MessageScope();

   private:
    Applier& applier_;
    store::Store::WriteGuard guard_;
  };

  // Records.
  void add_route_record(morva_pib* client, const morva_route_add_rec& rec, uint32_t index);
  void delete_route_record(morva_pib* client, const morva_route_del_rec& rec, uint32_t index);
  void modify_route_record(morva_pib* client, const morva_route_mod_rec& rec);
  void add_rnh_record(morva_pib* client, const morva_rnh_rec& rec, uint32_t index);
  void delete_rnh_record(morva_pib* client, const morva_rnh_rec& rec, uint32_t index);
  // A refused record: counted for the client (by reason, in its PIB) and for this batch, and
  // logged with what and why when given.
  void refuse(const morva_pib* client, uint8_t code, const char* what, const char* reason);
  void count_refused(const morva_pib* client, uint8_t code);
  // One batch's refusals, summed up in one log line at its end.
  void begin_batch();
  void end_batch(const morva_pib* client, const char* what, uint32_t count);
  void count_tracked(const morva_pib* client, int change);

  // Tables and routes.
  morva_tib* table_for(uint32_t table_id, bool create);
  void touch_route(const RouteKey& key);
  void after_paths_removed(morva_tib* tib, morva_rte* rte, const RouteKey& key);
  void refresh_convergence_flag(morva_rte* rte);
  void refresh_convergence_flags(morva_nib* nib);
  morva_nh* find_client_path(morva_rte* rte, const morva_nib* nib, const uint8_t* gateway,
                             uint32_t iod, const uint8_t* rnh_addr, uint8_t rnh_len) const;
  void update_path(morva_nh* nh, const morva_route_add_rec& rec);
  void set_path_attr(morva_nh* nh, const morva_route_add_rec& rec);
  void remove_client_routes(morva_pib* client, bool only_stale);

  // Recursive next hops.
  Tracked* track(uint32_t table_id, const uint8_t* addr, uint8_t len);
  Tracked* tracked_of(const morva_rnh_entry* entry);
  void reresolve_touched_tables();
  void collect_concerned_entries(std::set<Tracked*>* dirty);
  Outcome resolve_in_pass(Tracked& tracked, ResolvePass& pass);
  Outcome current_outcome(const Tracked& tracked) const;
  bool path_outcome(const morva_nh* nh, Tracked& tracked, ResolvePass& pass, Outcome* out);
  void settle(Tracked& tracked, Outcome& outcome);
  void snapshot_routes_resting_on(const std::set<const morva_rnh_entry*>& entries);
  void forget_unused_entries();
  void forget_tracked(Tracked& tracked);
  void note_released(const morva_nh* nh);

  // Redistribution.
  void refresh_redistribution();
  void set_policy_bytes(morva_nib* nib, const std::vector<morva_pib*>& clients);
  std::vector<morva_pib*> all_clients() const;

  // Aged routes and stale paths.
  void mark_aged(morva_rte* rte, const RouteKey& key);
  void clear_aged(morva_rte* rte, const RouteKey& key);

  // Notifications.
  void snapshot_route(const RouteKey& key);
  static PathSignature path_signature(const morva_nh* nh);
  static Snapshot snapshot_of(const morva_rte* rte);
  void collect_route_notifications();
  void queue_notification(const morva_pib* to, uint16_t minor, uint32_t aux, const void* records,
                          uint32_t count, size_t record_size);
  void flush_outgoing();
  void forget_undelivered(const Outgoing& o);
  void converged_in(const morva_pib* client, uint32_t table_id);

  struct BatchTally {
    uint32_t by[MORVA_REFUSED_REASONS] = {};
    uint32_t total = 0;
  };

  store::Store& store_;
  BatchTally batch_;
  ApplyConfig config_;
  Notifier* notifier_;
  Clock clock_;
  ApplyStats stats_;
  int scope_depth_ = 0;
  bool watching_ = false;  // some client subscribes: this message's changes are snapshotted

  // table -> (next hop, length) -> entry
  std::map<uint32_t, std::map<std::pair<Addr, uint8_t>, Tracked>> tracked_;
  std::set<uint32_t> touched_tables_;
  // Entries made in this message, resolved when it closes.
  std::set<Tracked*> new_entries_;
  // Prefixes this message changed, per table: the next hops they cover are looked up again.
  std::map<uint32_t, std::vector<std::pair<Addr, uint8_t>>> changed_prefixes_;
  // Entries that lost a user (a path or a registration) in this message.
  std::set<morva_rnh_entry*> released_entries_;
  std::map<RouteKey, Snapshot> touched_routes_;
  bool nibs_changed_ = false;

  int32_t aged_interval_s_ = 0;
  std::map<RouteKey, uint64_t> aged_routes_;  // route -> removal time
  std::map<std::string, uint32_t> stale_times_;
  std::map<const morva_pib*, uint64_t> stale_deadlines_;

  std::map<const morva_pib*, ClientNotify> notify_;
  std::vector<ConvergenceWatch> convergence_watches_;
  std::vector<Outgoing> outgoing_;
};

}  // namespace morva::apply
