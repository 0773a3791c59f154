// Keeps one kernel table equal to the best paths of one RIB table.
//
// What this process has programmed is remembered per prefix as a fingerprint of the kernel
// route, so a change is sent only when the route the RIB asks for differs from what the kernel
// holds, and a restart that finds the kernel already right sends nothing.  Requests go out in
// batches; a refused one is forgotten, so that the next change of its prefix tries again.
#pragma once

#include <morva/morva.h>

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "fib/kernel_route.h"
#include "fib/rib_route.h"
#include "fib/route_socket.h"

namespace morva::fib {

struct SyncStats {
  uint64_t unchanged = 0;
  uint64_t replaced = 0;  // added or changed
  uint64_t deleted = 0;
  uint64_t refused = 0;
};

class FibSync {
 public:
  FibSync(RouteSocket& socket, uint32_t rib_table, KernelTarget target, RibPolicy policy);

  // Takes the kernel's routes of our table and protocol as what we programmed.
  bool adopt_kernel_state();
  // Walks the RIB table in slices (the reader lock is let go between them), programs what
  // differs and removes what we own that the RIB no longer has.
  bool full_sync(const morva_pib* client);
  // One prefix the RIB says changed.
  void prefix_changed(const Prefix& p);
  // A route the kernel reports gone.  True when it was one of ours that we still meant to have
  // (the kernel drops routes through a link that goes down): it is forgotten, and the caller
  // reconciles the prefix again.
  bool kernel_removed(const ParsedRoute& r);
  // Sends what is queued.  False when a batch since the last call may not have reached the
  // kernel (counted as refused); a full sync then repairs.
  bool flush();
  // Removes every route this process owns in the kernel.
  bool remove_all();

  uint32_t rib_table() const { return rib_table_; }
  size_t programmed() const { return installed_.size(); }
  const SyncStats& stats() const { return stats_; }
  void reset_stats() { stats_ = {}; }
  // Runs after every exchange with the kernel, so that a long sync keeps up with other work.
  void set_after_flush(std::function<void()> fn) { after_flush_ = std::move(fn); }

  // A prefix's desired route, queued against what is installed.  The caller holds the lock.
  void reconcile(const Prefix& p, const morva_rte* rte);

 private:
  struct Installed {
    uint64_t fingerprint;
    uint32_t walk;  // the full sync that last saw it in the RIB
  };
  static uint64_t fingerprint(const KernelRoute& r);
  void handle_failures();

  RouteSocket& socket_;
  uint32_t rib_table_;
  KernelTarget target_;
  RibPolicy policy_;
  std::unordered_map<Prefix, Installed, PrefixHash> installed_;
  // Requests in flight, by tag: the prefix and whether it was a replace.
  std::vector<std::pair<Prefix, bool>> in_flight_;
  uint32_t walk_ = 0;
  SyncStats stats_;
  std::function<void()> after_flush_;
};

}  // namespace morva::fib
