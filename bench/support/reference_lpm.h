// The reference longest-prefix-match structures the route tree is measured against: DPDK's
// rte_lpm6 (single and bulk lookups) and rte_fib6 (its trie, bulk lookups), built from the same
// prefixes, each prefix's next hop its index + 1 (0 for no match).  Without DPDK every build
// fails and the benchmarks print their own rows only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/prefix_table.h"

namespace morva::bench {

// Starts DPDK's environment once, in ordinary memory (no huge pages, devices or runtime
// files).  False when DPDK is missing or refuses; the reason goes to standard error.
bool reference_start();
void reference_stop();

class reference_table {
 public:
  virtual ~reference_table() = default;
  // The bytes the structure took from DPDK's heap.
  virtual size_t bytes() const = 0;
  // Next hop of the longest match, 0 for none.
  virtual uint32_t lookup(const address6& addr) const = 0;
  // The timed loops, run here so that no indirect call sits between two lookups: each address
  // looked up on its own, or 64 at a time through the bulk call (n a multiple of 64).  Result:
  // the sum of the next hops, so that nothing is optimised away.
  virtual uint64_t lookup_each(const address6* addrs, size_t n) const = 0;
  virtual uint64_t lookup_bulk_each(const address6* addrs, size_t n) const = 0;
  // Exact lookups of table prefixes, where the structure has them (rte_lpm6); else 0.
  virtual uint64_t exact_each(const prefix6*, size_t) const { return 0; }
};

// Null (with the reason on standard error) when DPDK is unavailable or the build fails.
std::unique_ptr<reference_table> reference_lpm6(const std::vector<prefix6>& table);
std::unique_ptr<reference_table> reference_fib6(const std::vector<prefix6>& table);

}  // namespace morva::bench
