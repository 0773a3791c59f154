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

// Starts DPDK's environment once, without devices or runtime files, in ordinary memory on
// 4 KiB pages, or on 2 MiB pages when they were asked for and the system gives them.  False
// when DPDK is missing or refuses; the reason goes to standard error.
bool reference_start();
void reference_stop();

// Asks for the references' memory on 2 MiB pages, so that they compare like with like with a
// tree on huge pages.  Must come before the first reference is built.  As root, the kernel is
// allowed that many more surplus huge pages for the run (given back when they are freed, the
// setting restored at reference_stop or exit); without root, pages already reserved are used.
// When none can be had the references run on 4 KiB pages as without the request.
void reference_ask_huge_pages();
// Takes the benchmarks' --ref_huge out of the arguments (before benchmark::Initialize sees
// them) and asks for huge pages when it is there.
void reference_take_flags(int* argc, char** argv);
// One line saying on what pages the references' memory runs and how it was had.
std::string reference_memory_note();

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
  // The page size of the memory the structure was built in.
  virtual size_t page_size() const = 0;
};

// Null (with the reason on standard error) when DPDK is unavailable or the build fails.
std::unique_ptr<reference_table> reference_lpm6(const std::vector<prefix6>& table);
std::unique_ptr<reference_table> reference_fib6(const std::vector<prefix6>& table);

}  // namespace morva::bench
