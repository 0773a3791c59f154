// Internet-like IPv6 prefix tables and address sets for the benchmarks.
//
// The table mimics a full BGP view: provider allocations (/29-/32) inside a few registry blocks
// of 2000::/3, sub-allocations (/33-/47) and end-site /48s inside them, longer prefixes (/49-/64)
// inside the /48s and a few host routes.  About 45% /48, 40% /29-/47, 15% /49-/64.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morva::bench {

struct prefix6 {
  std::array<uint8_t, 16> addr;  // host bits zero
  uint8_t len;
};

using address6 = std::array<uint8_t, 16>;

// `count` distinct prefixes, deterministic for a seed, in random order.
std::vector<prefix6> internet_like_table(size_t count, uint64_t seed);

// `count` addresses, each inside a prefix of the table chosen at random (host bits random).
std::vector<address6> addresses_hitting(const std::vector<prefix6>& table, size_t count,
                                        uint64_t seed);

}  // namespace morva::bench
