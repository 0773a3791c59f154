// Notifications: subscriptions per client and key, the changes of each message turned into
// route notifications, convergence notifications, acknowledgements and the bounded backlog.
//
// A subscription's key is a table id (0: every table); a name, when given, picks tables by their
// name instead of their id.  Kinds: best (the best paths changed), backup (only the other paths
// changed), aged (the route became aged).
#include <unistd.h>

#include <cstring>
#include <string>

#include "apply/apply.h"
#include "core/logging.h"
#include "daemon/server_log.h"

namespace morva::apply {
namespace {

// Unacknowledged notifications a client may have before further ones are dropped.
constexpr size_t kMaxUnacked = 64;
// Records per route notification, so that one stays well below the transport's ceiling.
constexpr uint32_t kMaxRecordsPerNotification = 4096;

}  // namespace

Applier::PathSignature Applier::path_signature(const morva_nh* nh) {
  PathSignature sig{morva_ptr_link(nh), nh->distance, nh->metric, nh->flags};
  const auto* info = morva_link_to<morva_nh_info>(nh->nh_info);
  if (nh->rnh == 0 || info == nullptr) return sig;
  const auto* entry = morva_link_to<morva_rnh_entry>(info->u.recursive.rnh_entry);
  const auto* res = entry ? morva_link_to<morva_resolution>(entry->resolution) : nullptr;
  if (res == nullptr) return sig;
  sig[4] = res->iod | 0x80000000u;  // resolved, whatever the interface
  std::memcpy(&sig[5], res->fwd_addr, MORVA_IPV6_LEN);
  return sig;
}

// What a notification compares before and after a message: whether the route is there, whether
// it is aged, and its best and other paths in list order.  A null route is one not there.
Applier::Snapshot Applier::snapshot_of(const morva_rte* rte) {
  Snapshot snap;
  if (rte == nullptr) return snap;
  snap.existed = true;
  snap.aged = (rte->flags & MORVA_RTE_FLAG_AGED) != 0;
  uint32_t i = 0;
  for (auto* nh = morva_link_to<morva_nh>(rte->paths); nh;
       nh = morva_link_to<morva_nh>(nh->next), ++i) {
    (i < rte->best_count ? snap.best : snap.backup).push_back(path_signature(nh));
  }
  return snap;
}

void Applier::snapshot_route(const RouteKey& key) {
  if (!watching_ || touched_routes_.count(key) != 0) return;
  morva_tib* tib = store_.find_table(key.table_id);
  const morva_rte* rte = tib ? store_.find_route(tib, key.prefix()) : nullptr;
  touched_routes_.emplace(key, snapshot_of(rte));
}

void Applier::collect_route_notifications() {
  if (touched_routes_.empty()) return;
  struct Pending {
    const morva_pib* to;
    const Subscription* sub;
    std::vector<morva_route_nfy_rec> records;
  };
  std::vector<Pending> pending;
  for (const auto& [key, before] : touched_routes_) {
    morva_tib* tib = store_.find_table(key.table_id);
    const morva_rte* rte = tib ? store_.find_route(tib, key.prefix()) : nullptr;
    const Snapshot after = snapshot_of(rte);
    uint8_t kind = 0;
    if (after.aged && !before.aged) {
      kind = MORVA_NOTIFY_AGED;
    } else if (after.best != before.best || after.existed != before.existed) {
      kind = MORVA_NOTIFY_BEST;
    } else if (after.backup != before.backup) {
      kind = MORVA_NOTIFY_BACKUP;
    }
    if (kind == 0) continue;
    for (auto& [client, state] : notify_) {
      for (const Subscription& sub : state.subscriptions) {
        if ((sub.kinds & kind) == 0) continue;
        const bool table_matches = sub.name.empty()
                                       ? (sub.key == 0 || sub.key == key.table_id)
                                       : (tib != nullptr && sub.name == tib->table_name);
        if (!table_matches) continue;
        morva_route_nfy_rec rec{};
        rec.table_id = key.table_id;
        std::memcpy(rec.prefix, key.addr.data(), MORVA_IPV6_LEN);
        rec.prefix_len = key.len;
        rec.kind = kind;
        if (sub.kinds & MORVA_NOTIFY_LIFECYCLE) {
          if (!before.existed && after.existed) rec.kind |= MORVA_NFY_ROUTE_NEW;
          if (before.existed && !after.existed) rec.kind |= MORVA_NFY_ROUTE_GONE;
        }
        rec.best_count = rte ? rte->best_count : 0;
        rec.flags = rte ? rte->flags : 0;
        rec.key = sub.key;
        auto it = std::find_if(pending.begin(), pending.end(),
                               [&](const Pending& p) { return p.to == client && p.sub == &sub; });
        if (it == pending.end()) {
          pending.push_back({client, &sub, {}});
          it = pending.end() - 1;
        }
        it->records.push_back(rec);
      }
    }
  }
  touched_routes_.clear();
  for (const Pending& p : pending) {
    for (size_t at = 0; at < p.records.size(); at += kMaxRecordsPerNotification) {
      const auto n = static_cast<uint32_t>(
          std::min<size_t>(kMaxRecordsPerNotification, p.records.size() - at));
      queue_notification(p.to, MORVA_NFY_ROUTES, p.sub->param, &p.records[at], n,
                         sizeof(morva_route_nfy_rec));
    }
  }
}

void Applier::queue_notification(const morva_pib* to, uint16_t minor, uint32_t aux,
                                 const void* records, uint32_t count, size_t record_size) {
  ClientNotify& state = notify_[to];
  if (state.unacked.size() >= kMaxUnacked) {
    // The dropped one still takes its sequence number: the gap tells the client it missed one.
    ++state.next_seq;
    ++stats_.notifications_dropped;
    if (!state.overflow_logged) {
      state.overflow_logged = true;
      morvad_log(CLT_NO_BUF, to->name);
    }
    return;
  }
  morva_batch_hdr hdr{};
  hdr.hdr.major = MORVA_REQ_MAJOR;
  hdr.hdr.minor = minor;
  hdr.hdr.pid = static_cast<uint32_t>(getpid());
  hdr.client = morva_ptr_link(to);
  hdr.buf_addr = state.next_seq++;
  hdr.count = count;
  hdr.aux = aux;
  Outgoing out{to, std::vector<uint8_t>(sizeof hdr + size_t{count} * record_size)};
  std::memcpy(out.bytes.data(), &hdr, sizeof hdr);
  if (count != 0) std::memcpy(out.bytes.data() + sizeof hdr, records, size_t{count} * record_size);
  state.unacked[hdr.buf_addr] = (uint64_t{minor} << 48) | (clock_() & 0xFFFFFFFFFFFFull);
  outgoing_.push_back(std::move(out));
}

void Applier::flush_outgoing() {
  std::vector<Outgoing> out;
  out.swap(outgoing_);
  for (const Outgoing& o : out) {
    if (notifier_ != nullptr && notifier_->send(o.to, o.bytes.data(), o.bytes.size())) {
      ++stats_.notifications_sent;
    } else {
      forget_undelivered(o);
      morvad_log(SEND_FROM_ERROR, o.to->name, "not delivered");
    }
  }
}

// A notification that never left will never be acknowledged: it must not hold a place in the
// client's backlog, or a client that once could not keep up would be cut off for good.
void Applier::forget_undelivered(const Outgoing& o) {
  auto it = notify_.find(o.to);
  if (it == notify_.end() || o.bytes.size() < sizeof(morva_batch_hdr)) return;
  morva_batch_hdr hdr;
  std::memcpy(&hdr, o.bytes.data(), sizeof hdr);
  it->second.unacked.erase(hdr.buf_addr);
}

void Applier::notify_request(morva_pib* client, uint32_t key, const char* name, uint8_t kinds,
                             uint32_t param) {
  ClientNotify& state = notify_[client];
  const std::string n = name ? name : "";
  for (Subscription& sub : state.subscriptions) {
    if (sub.key == key && sub.name == n) {
      sub.kinds = kinds;
      sub.param = param;
      return;
    }
  }
  state.subscriptions.push_back({key, n, kinds, param});
}

void Applier::denotify_request(morva_pib* client, uint32_t key, const char* name) {
  auto it = notify_.find(client);
  if (it == notify_.end()) return;
  const std::string n = name ? name : "";
  std::erase_if(it->second.subscriptions,
                [&](const Subscription& s) { return s.key == key && s.name == n; });
  if (it->second.subscriptions.empty() && it->second.unacked.empty()) notify_.erase(it);
}

void Applier::acknowledge(morva_pib* client, const morva_batch_hdr& block, bool route_kind) {
  auto it = notify_.find(client);
  // The second kind of acknowledgement answers convergence notifications and client events.
  auto expected = [route_kind](uint64_t minor) {
    return route_kind ? minor == MORVA_NFY_ROUTES
                      : minor == MORVA_NFY_CONVERGED || minor == MORVA_NFY_CLIENT;
  };
  if (it != notify_.end() && block.client == morva_ptr_link(client)) {
    auto pending = it->second.unacked.find(block.buf_addr);
    if (pending != it->second.unacked.end() && expected(pending->second >> 48)) {
      it->second.unacked.erase(pending);
      if (it->second.unacked.size() < kMaxUnacked / 2) it->second.overflow_logged = false;
      return;
    }
  }
  char head[96];
  std::snprintf(head, sizeof head, "Acknowledgement from client \"%.32s\"", client->name);
  char why[64];
  std::snprintf(why, sizeof why, "no notification %u pending", block.buf_addr);
  morvad_log(MORE_INFO_ERROR, head, why);
}

void Applier::client_event(const morva_pib* client, uint8_t event, uint32_t table_id) {
  morva_client_nfy_rec rec{};
  rec.table_id = table_id;
  std::memcpy(rec.name, client->name, strnlen(client->name, MORVA_NAME_LEN - 1));
  rec.event = event;
  for (auto& [to, state] : notify_) {
    for (const Subscription& sub : state.subscriptions) {
      if ((sub.kinds & MORVA_NOTIFY_CLIENTS) == 0) continue;
      queue_notification(to, MORVA_NFY_CLIENT, sub.param, &rec, 1, sizeof rec);
      break;
    }
  }
  // Inside a message the message's end sends them; a registration or departure has none.
  if (scope_depth_ == 0) flush_outgoing();
}

size_t Applier::unacked_notifications(const morva_pib* client) const {
  auto it = notify_.find(client);
  return it == notify_.end() ? 0 : it->second.unacked.size();
}

}  // namespace morva::apply
