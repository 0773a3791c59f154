// What the kernel should hold for one route of the RIB: its best paths as next hops, recursive
// ones as the gateway and interface they resolve to, discard routes as blackholes.
#pragma once

#include <morva/morva.h>

#include <string>
#include <unordered_map>

#include "fib/kernel_route.h"

namespace morva::fib {

// Interface ordinals to kernel indexes through the platform's interface service, remembered:
// asking the kernel costs system calls, and a full sync asks once per path.  Forgotten whenever
// the kernel reports a link change.
class InterfaceMap {
 public:
  uint32_t ifindex(uint32_t iod);
  void forget() { known_.clear(); }

 private:
  std::unordered_map<uint32_t, uint32_t> known_;
};

struct RibPolicy {
  uint32_t priority = 0;
  InterfaceMap* interfaces = nullptr;  // null: ask the interface service every time
  // Paths of this client came from the kernel itself and are never programmed back.
  std::string kernel_client;
};

// False when nothing of the route belongs in the kernel: no usable best path, a link-local or
// multicast prefix, only paths from the kernel's own client.  The caller holds the reader lock.
bool kernel_route_of(const morva_rte* rte, const Prefix& prefix, const RibPolicy& policy,
                     KernelRoute* out);

}  // namespace morva::fib
