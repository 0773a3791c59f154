#include "fib/fib_sync.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "fib/fib_log.h"

namespace morva::fib {
namespace {

// Routes per slice of a full walk: the reader lock is held for one slice at a time, so the
// server's writer never waits long behind this process, and the slice's requests go to the
// kernel after the lock is let go.
constexpr int kRoutesPerSlice = 2048;
// Requests that force an exchange with the kernel even inside a slice.
constexpr size_t kRequestsPerFlush = 4096;

struct WalkSlice {
  FibSync* sync;
  int visited = 0;
  Prefix last;
};

int visit_slice(morva_rte* rte, const uint8_t* key, uint8_t length, void* arg) {
  auto& slice = *static_cast<WalkSlice*>(arg);
  Prefix p;
  std::memcpy(p.addr.data(), key, 16);
  p.len = length;
  slice.sync->reconcile(p, rte);
  slice.last = p;
  return ++slice.visited >= kRoutesPerSlice;
}

}  // namespace

FibSync::FibSync(RouteSocket& socket, uint32_t rib_table, KernelTarget target, RibPolicy policy)
    : socket_(socket), rib_table_(rib_table), target_(target), policy_(std::move(policy)) {
  policy_.priority = target_.priority;
}

uint64_t FibSync::fingerprint(const KernelRoute& r) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](const void* data, size_t n) {
    const auto* b = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
  };
  mix(&r.type, sizeof r.type);
  mix(&r.priority, sizeof r.priority);
  for (const Nexthop& nh : r.nexthops) {
    mix(nh.gateway.data(), nh.gateway.size());
    mix(&nh.ifindex, sizeof nh.ifindex);
  }
  return h;
}

bool FibSync::adopt_kernel_state() {
  installed_.clear();
  return socket_.dump_routes(
      [this](const ParsedRoute& r) {
        if (r.flags & RTM_F_CLONED) return;
        installed_[r.prefix] = {fingerprint(r.route), 0};
      },
      target_.table, target_.protocol);
}

void FibSync::reconcile(const Prefix& p, const morva_rte* rte) {
  KernelRoute want;
  const bool wanted = kernel_route_of(rte, p, policy_, &want);
  auto it = installed_.find(p);
  if (wanted) {
    const uint64_t fp = fingerprint(want);
    if (it != installed_.end() && it->second.fingerprint == fp) {
      it->second.walk = walk_;
      ++stats_.unchanged;
      return;
    }
    socket_.queue_replace(target_, p, want, in_flight_.size());
    in_flight_.push_back({p, true});
    installed_[p] = {fp, walk_};
    ++stats_.replaced;
  } else {
    if (it == installed_.end()) return;
    KernelRoute ours;
    ours.priority = target_.priority;
    socket_.queue_delete(target_, p, ours, in_flight_.size());
    in_flight_.push_back({p, false});
    installed_.erase(it);
    ++stats_.deleted;
  }
  if (in_flight_.size() >= kRequestsPerFlush) (void)flush();
}

void FibSync::handle_failures() {
  for (const RouteSocket::Failure& f : socket_.failures()) {
    if (f.tag >= in_flight_.size()) continue;
    const auto& [prefix, replace] = in_flight_[f.tag];
    // A route the kernel already lacks is as good as deleted.
    if (!replace && f.error == ESRCH) continue;
    ++stats_.refused;
    if (replace) installed_.erase(prefix);
    fib_log(LOG_WARNING, "the kernel refused to %s %s: %s", replace ? "install" : "remove",
            prefix_text(prefix).c_str(), std::strerror(f.error));
  }
  socket_.failures().clear();
}

bool FibSync::flush() {
  const bool all_arrived = socket_.flush();
  if (!all_arrived) {
    // What the kernel took of the batch is unknown: counted as refused, repaired by a full sync.
    stats_.refused += in_flight_.size();
    fib_log(LOG_WARNING, "a batch of %zu route changes may not have reached the kernel",
            in_flight_.size());
  }
  handle_failures();
  in_flight_.clear();
  if (after_flush_) after_flush_();
  return all_arrived;
}

bool FibSync::kernel_removed(const ParsedRoute& r) {
  if (r.table != target_.table || r.protocol != target_.protocol) return false;
  if (r.route.priority != target_.priority) return false;
  return installed_.erase(r.prefix) != 0;
}

void FibSync::prefix_changed(const Prefix& p) {
  // The caller holds the reader lock around a run of these.
  reconcile(p, morva_get_route(rib_table_, p.addr.data(), p.len));
}

bool FibSync::full_sync(const morva_pib* client) {
  ++walk_;
  WalkSlice slice{this, 0, {}};
  morva_get_first_route(client, rib_table_, 0, visit_slice, &slice);
  if (slice.visited > 0) {
    morva_get_each_route_after_prefix(client, rib_table_, slice.last.addr.data(), slice.last.len,
                                      0, visit_slice, &slice);
  }
  // Each slice starts after the last prefix the previous one saw.
  while (slice.visited >= kRoutesPerSlice) {
    slice.visited = 0;
    const Prefix from = slice.last;
    flush();
    morva_get_each_route_after_prefix(client, rib_table_, from.addr.data(), from.len, 0,
                                      visit_slice, &slice);
  }
  std::vector<Prefix> gone;
  for (const auto& [prefix, state] : installed_) {
    if (state.walk != walk_) gone.push_back(prefix);
  }
  KernelRoute ours;
  ours.priority = target_.priority;
  for (const Prefix& p : gone) {
    socket_.queue_delete(target_, p, ours, in_flight_.size());
    in_flight_.push_back({p, false});
    installed_.erase(p);
    ++stats_.deleted;
    if (in_flight_.size() >= kRequestsPerFlush) (void)flush();
  }
  return flush();
}

bool FibSync::remove_all() {
  KernelRoute ours;
  ours.priority = target_.priority;
  for (const auto& [prefix, state] : installed_) {
    socket_.queue_delete(target_, prefix, ours, in_flight_.size());
    in_flight_.push_back({prefix, false});
    ++stats_.deleted;
    if (in_flight_.size() >= kRequestsPerFlush) (void)flush();
  }
  installed_.clear();
  return flush();
}

}  // namespace morva::fib
