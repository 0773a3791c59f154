// A synthetic routing table shaped like the IPv6 Internet's, for the demo and the benchmarks:
// an IGP that reaches a set of routers' loopbacks (some over two equal paths), a few static
// routes, and BGP prefixes of Internet-like lengths in the allocated blocks, each reached
// recursively through one or two of those loopbacks.  Deterministic for a given seed.
#pragma once

#include <morva/records.h>

#include <cstdint>
#include <vector>

#include "cli/prefix_text.h"

namespace morva::cli {

struct InternetTableConfig {
  uint32_t table_id = 0;
  uint32_t bgp_prefixes = 200000;
  uint32_t routers = 64;            // IGP loopbacks, the BGP next hops
  uint32_t multipath_percent = 10;  // BGP prefixes with two equal paths
  uint64_t seed = 1;
};

struct InternetTable {
  std::vector<morva_route_add_rec> igp, statics, bgp;
  std::vector<Address> loopbacks;     // router i's loopback, a /128 of the IGP
  std::vector<size_t> multipath_bgp;  // indexes into bgp of the first record of two-path prefixes
  size_t unique_prefixes = 0;         // distinct prefixes over all three sets
};

InternetTable make_internet_table(const InternetTableConfig& config);

// Route types the demo's clients use.
inline constexpr uint32_t kTypeStatic = MORVA_ROUTE_TYPE_STATIC;
inline constexpr uint32_t kTypeIgp = 6;    // "L2"
inline constexpr uint32_t kTypeEbgp = 20;  // "external"
inline constexpr uint32_t kTypeIbgp = 19;  // "internal"

}  // namespace morva::cli
