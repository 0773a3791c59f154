// IPv6 prefix tables and address sets for the benchmarks.
//
// Two generators, because one generator's shape flatters whatever structure it was tuned on:
//  - internet_like_table: provider allocations (/29-/32) inside a few registry blocks of
//    2000::/3, sub-allocations (/33-/47) and end-site /48s inside them, longer prefixes
//    (/49-/64) inside the /48s and a few host routes.  About 45% /48, 40% /29-/47, 15% /49-/64.
//  - allocation_like_table: spread the way registries hand space out: holders get /29-/32
//    allocations anywhere in the registries' blocks, announce them with some de-aggregates, and
//    their /48 customers sit anywhere in the holder's whole allocation, not in clusters; beside
//    them provider-independent /48s and /44s straight from the blocks.
// A real table comes in through read_prefix_file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morva::bench {

struct prefix6 {
  std::array<uint8_t, 16> addr;  // host bits zero
  uint8_t len;
};

using address6 = std::array<uint8_t, 16>;

// `count` distinct prefixes, deterministic for a seed, in random order.
std::vector<prefix6> internet_like_table(size_t count, uint64_t seed);
std::vector<prefix6> allocation_like_table(size_t count, uint64_t seed);

// One PREFIX (ADDRESS/LENGTH, or an address alone for a /128) per line; blank lines and lines
// starting with '#' are skipped, as is anything after the prefix on its line.  Host bits are
// cleared and duplicates dropped; the table is shuffled so that its order says nothing.  False
// with *error set when the file cannot be read or a line is not a prefix.
bool read_prefix_file(const std::string& path, std::vector<prefix6>* table, std::string* error);

// `count` addresses, each inside a prefix of the table chosen at random (host bits random).
std::vector<address6> addresses_hitting(const std::vector<prefix6>& table, size_t count,
                                        uint64_t seed);

// Up to `count` addresses that no prefix of the table covers, each in the same /16 as a prefix
// of the table chosen at random (so the lookups walk the table's own upper levels) or, where
// the table fills its /16s, anywhere in 2000::/3.
std::vector<address6> addresses_missing(const std::vector<prefix6>& table, size_t count,
                                        uint64_t seed);

}  // namespace morva::bench
