// What the kernel should hold for one route of the RIB: its best paths as next hops, recursive
// ones as the gateway and interface they resolve to, discard routes as blackholes.
#pragma once

#include <morva/morva.h>

#include <string>

#include "fib/kernel_route.h"

namespace morva::fib {

struct RibPolicy {
  uint32_t priority = 0;
  // Paths of this client came from the kernel itself and are never programmed back.
  std::string kernel_client;
};

// False when nothing of the route belongs in the kernel: no usable best path, a link-local or
// multicast prefix, only paths from the kernel's own client.  The caller holds the reader lock.
bool kernel_route_of(const morva_rte* rte, const Prefix& prefix, const RibPolicy& policy,
                     KernelRoute* out);

}  // namespace morva::fib
