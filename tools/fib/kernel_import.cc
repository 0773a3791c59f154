/*
 * Mirrors accepted kernel routes into the RIB by comparing two maps: kernel_, what the kernel was
 * last seen to hold, and imported_, what was last queued for the RIB. Dumps and events feed
 * note_route(), which updates kernel_ and marks the prefix in dirty_; link events change
 * links_down_ and mark prefixes too. reconcile() compares the paths still wanted with those in
 * imported_ and queues the difference in dels_ and adds_. on_event() only records, so nothing
 * reaches the RIB until flush() runs; full_import() rebuilds the state from dumps and then flushes
 * by itself.
 */
#include "fib/kernel_import.h"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <morva/records.h>
#include <syslog.h>

#include "fib/fib_log.h"
#include "platform/intf/im.h"

namespace morva::fib {
namespace {

bool link_usable(uint32_t flags) { return (flags & IFF_UP) && (flags & IFF_RUNNING); }

// The length tests keep a short prefix such as ::/0 from counting as local. The mask keeps the top
// two bits of the second byte, completing a ten-bit match: FE BF gives 80 and is link-local, FE C0
// gives C0 and is not.
bool local_scope_prefix(const Prefix& p) {
  const bool link_local = p.len >= 10 && p.addr[0] == 0xFE && (p.addr[1] & 0xC0) == 0x80;
  const bool multicast = p.len >= 8 && p.addr[0] == 0xFF;
  return link_local || multicast;
}

}  // namespace

KernelImport::KernelImport(RouteSocket& requests, morva_pib* client,
                           std::vector<ImportTable> tables, uint8_t own_protocol)
    : requests_(requests), client_(client), tables_(std::move(tables)),
      own_protocol_(own_protocol) {}

// Null means the kernel table is not imported, which is how accepts() drops routes of other
// tables.
const ImportTable* KernelImport::table_for(uint32_t kernel_table) const {
  for (const ImportTable& t : tables_) {
    if (t.kernel_table == kernel_table) return &t;
  }
  return nullptr;
}

// Routes the kernel made for its interfaces and routes an operator set; never ours, never the
// kernel's cached clones, and nothing of link-local or multicast scope.
bool KernelImport::accepts(const ParsedRoute& r) const {
  if (table_for(r.table) == nullptr || r.protocol == own_protocol_) return false;
  if (r.flags & RTM_F_CLONED) return false;
  if (r.route.type != RTN_UNICAST && r.route.type != RTN_BLACKHOLE) return false;
  if (local_scope_prefix(r.prefix)) return false;
  return r.protocol == RTPROT_KERNEL || r.protocol == RTPROT_BOOT || r.protocol == RTPROT_STATIC ||
         r.protocol == RTPROT_RA;
}

// Records one route under its RIB table and prefix, one slot per metric. A present route
// overwrites the slot of its metric, and a removed one clears only that slot, so routes to the
// same prefix with other metrics stay.
void KernelImport::note_route(const ParsedRoute& r, bool present) {
  const ImportTable* t = table_for(r.table);
  if (t == nullptr || !accepts(r)) return;
  const Key key{t->rib_table, r.prefix};
  auto& by_metric = kernel_[key];
  if (present) {
    std::vector<Path> paths;
    // A blackhole has no next hops after parsing, so it gets one stand-alone path with no gateway
    // and interface 0; the loop below then adds nothing.
    if (r.route.type == RTN_BLACKHOLE) {
      paths.push_back({{}, 0, false, r.route.priority, true});
    }
    for (const Nexthop& nh : r.route.nexthops) {
      // Both tests are needed: an operator's static route straight onto an interface also lacks a
      // gateway, yet is not connected.
      const bool connected = nh.gateway == Address{} && r.protocol == RTPROT_KERNEL;
      paths.push_back({nh.gateway, nh.ifindex, connected, r.route.priority, false});
    }
    by_metric[r.route.priority] = std::move(paths);
  } else {
    by_metric.erase(r.route.priority);
  }
  // The lookup above creates an entry even for a removal of something unknown; empty ones are
  // dropped, but the key is still marked so that reconcile() can withdraw what was imported.
  if (by_metric.empty()) kernel_.erase(key);
  dirty_.insert(key);
}

// Merges the paths of all metrics of a prefix, leaving out those over down links. An unknown
// prefix gives an empty set, which makes reconcile() withdraw everything it had.
std::set<KernelImport::Path> KernelImport::wanted(const Key& key) const {
  std::set<Path> out;
  auto it = kernel_.find(key);
  if (it == kernel_.end()) return out;
  for (const auto& [metric, paths] : it->second) {
    for (const Path& p : paths) {
      // A blackhole depends on no link, so its interface 0 is not looked up.
      if (!p.blackhole && links_down_.count(p.ifindex)) continue;
      out.insert(p);
    }
  }
  return out;
}

// Paths are known to the RIB by gateway and interface; a path whose other values changed is sent
// again, which replaces them.
void KernelImport::reconcile(const Key& key) {
  const std::set<Path> want = wanted(key);
  std::set<Path>& have = imported_[key];
  const auto& [table, prefix] = key;
  auto same_hop = [](const Path& a, const Path& b) {
    return a.gateway == b.gateway && a.ifindex == b.ifindex && a.blackhole == b.blackhole;
  };
  // With a path held at metric 1024 and now wanted at 100, same_hop() still matches, so nothing is
  // deleted here; the full comparison in the next loop differs, so one add is queued.
  for (const Path& p : have) {
    bool kept = false;
    for (const Path& w : want) kept = kept || same_hop(p, w);
    if (kept) continue;
    morva_route_del_rec rec;
    morva_route_del_one_path(&rec, table, prefix.addr.data(), prefix.len, p.gateway.data(),
                             p.blackhole ? 0 : im_ifindex_to_iod(p.ifindex));
    dels_.push_back(rec);
  }
  for (const Path& p : want) {
    if (have.count(p)) continue;
    morva_route_add_rec rec;
    // Connected routes are the most trusted, as a router's own interfaces are.
    morva_route_add_direct(&rec, table, prefix.addr.data(), prefix.len, p.gateway.data(),
                           p.blackhole ? 0 : im_ifindex_to_iod(p.ifindex), p.connected ? 0 : 1,
                           p.metric);
    if (p.blackhole) rec.route_type = MORVA_ROUTE_TYPE_DISCARD;
    adds_.push_back(rec);
  }
  have = want;
  if (have.empty()) imported_.erase(key);
}

// Visits the keys of both maps, since a prefix gone from the kernel is left only in imported_ and
// must still be withdrawn. The keys are copied first because reconcile() inserts into and erases
// from imported_.
void KernelImport::reconcile_all() {
  std::set<Key> keys;
  for (const auto& [key, _] : kernel_) keys.insert(key);
  for (const auto& [key, _] : imported_) keys.insert(key);
  for (const Key& key : keys) reconcile(key);
  dirty_.clear();
}

bool KernelImport::full_import() {
  std::set<uint32_t> down;
  if (!requests_.dump_links([&](uint32_t ifindex, uint32_t flags) {
        if (!link_usable(flags)) down.insert(ifindex);
      })) {
    return false;
  }
  // Replaced only after a complete dump, so a failed one keeps the earlier link state. It must be
  // set before reconcile_all(), where wanted() consults it.
  links_down_ = std::move(down);
  kernel_.clear();
  if (!requests_.dump_routes([this](const ParsedRoute& r) { note_route(r, true); })) return false;
  reconcile_all();
  resync_ = false;
  return flush();
}

void KernelImport::on_event(const nlmsghdr* nlh) {
  switch (nlh->nlmsg_type) {
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      ParsedRoute r;
      if (parse_route(nlh, &r)) note_route(r, nlh->nlmsg_type == RTM_NEWROUTE);
      break;
    }
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg))) break;
      const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
      const uint32_t index = uint32_t(ifi->ifi_index);
      const bool down = nlh->nlmsg_type == RTM_DELLINK || !link_usable(ifi->ifi_flags);
      const bool was_down = links_down_.count(index) != 0;
      // Link messages also come for changes that do not affect usability; those stop here and mark
      // nothing.
      if (down == was_down) break;
      if (down) {
        links_down_.insert(index);
      } else {
        links_down_.erase(index);
      }
      // Routes are not indexed by interface, so every prefix is marked; for those that do not use
      // this link reconcile() finds no difference.
      for (const auto& [key, _] : kernel_) dirty_.insert(key);
      break;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR:
      // The kernel's interface routes follow its addresses; read them again to be sure of them.
      resync_ = true;
      break;
    default:
      break;
  }
}

bool KernelImport::flush() {
  if (resync_) {
    // Setting the flag again on failure makes the next flush() start from a fresh dump rather than
    // from a partly filled kernel_.
    resync_ = false;
    kernel_.clear();
    if (!requests_.dump_routes([this](const ParsedRoute& r) { note_route(r, true); })) {
      resync_ = true;
      return false;
    }
    reconcile_all();
  }
  for (const Key& key : dirty_) reconcile(key);
  dirty_.clear();
  bool ok = true;
  if (!dels_.empty()) {
    // The call stands before "&& ok" so that it runs whatever ok holds; in the add below that
    // order lets additions go out even after a refused deletion.
    ok = morva_delete_route_buf(client_, dels_.data(), uint32_t(dels_.size()), 0) == 1 && ok;
  }
  if (!adds_.empty()) {
    ok = morva_add_route_buf(client_, adds_.data(), uint32_t(adds_.size()), 0) == 1 && ok;
  }
  if (!ok) fib_log(LOG_ERR, "the RIB server did not take the kernel's route changes");
  dels_.clear();
  adds_.clear();
  return ok;
}

}  // namespace morva::fib
