// The demo's synthetic Internet table: distinct prefixes of the lengths asked for, every BGP
// path recursive through an IGP loopback, multipath prefixes as two adjacent records.
#include "cli/internet_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

namespace morva::cli {
namespace {

using Key = std::pair<std::array<uint8_t, 16>, uint8_t>;

// The length is part of the key, so 2001:db8::/32 and 2001:db8::/48 count as two prefixes although
// their address bytes are the same.
Key key_of(const morva_route_add_rec& r) {
  Key k;
  std::memcpy(k.first.data(), r.prefix, 16);
  k.second = r.prefix_len;
  return k;
}

// Bit 0 is the top bit of byte 0. For a /45 the first bit tested is 45, which is mask 0x04 of byte
// 5; a /128 has no host bits and passes.
bool host_bits_clear(const morva_route_add_rec& r) {
  for (unsigned bit = r.prefix_len; bit < 128; ++bit)
    if (r.prefix[bit / 8] & (0x80u >> (bit % 8))) return false;
  return true;
}

TEST(InternetTable, DistinctPrefixesRecursiveOverLoopbacks) {
  InternetTableConfig config;
  config.table_id = 0x80000001u;
  config.bgp_prefixes = 20000;
  InternetTable t = make_internet_table(config);

  std::set<Key> loopbacks;
  // Stored as /128 keys so that BGP next hops and IGP prefixes can both be looked up here; a
  // duplicate loopback would make the set smaller than the router count.
  for (const Address& a : t.loopbacks) loopbacks.insert({a, 128});
  ASSERT_EQ(loopbacks.size(), config.routers);

  std::set<Key> all;
  std::map<Key, int> bgp_paths;
  std::map<unsigned, unsigned> lengths;
  for (const auto& r : t.bgp) {
    ASSERT_TRUE(host_bits_clear(r));
    EXPECT_EQ(r.table_id, config.table_id);
    EXPECT_EQ(r.rnh_len, 128);
    Key nh;
    std::memcpy(nh.first.data(), r.rnh_addr, 16);
    nh.second = 128;
    EXPECT_TRUE(loopbacks.count(nh));
    EXPECT_TRUE(r.prefix[0] == 0x20 || r.prefix[0] == 0x24 || r.prefix[0] == 0x25 ||
                r.prefix[0] == 0x26 || r.prefix[0] == 0x27 || r.prefix[0] == 0x28 ||
                r.prefix[0] == 0x29 || r.prefix[0] == 0x2a || r.prefix[0] == 0x2b ||
                r.prefix[0] == 0x2c || r.prefix[0] == 0x2d);
    // Only a prefix's first record counts towards the lengths, so a multipath prefix is not
    // counted twice.
    if (bgp_paths[key_of(r)]++ == 0) ++lengths[r.prefix_len];
  }
  EXPECT_EQ(bgp_paths.size(), config.bgp_prefixes);
  for (auto& [k, n] : bgp_paths) {
    EXPECT_LE(n, 2);
    all.insert(k);
  }
  for (const auto& r : t.igp) {
    EXPECT_EQ(r.rnh_len, 0);
    EXPECT_TRUE(loopbacks.count(key_of(r)));
    all.insert(key_of(r));
  }
  for (const auto& r : t.statics) all.insert(key_of(r));
  EXPECT_EQ(all.size(), t.unique_prefixes);
  // Together with the set's size this shows that the three groups share no prefix and that every
  // loopback has an IGP route.
  EXPECT_EQ(t.unique_prefixes, config.bgp_prefixes + config.routers + t.statics.size());

  // Every multipath entry is two records of one prefix through different loopbacks.
  ASSERT_FALSE(t.multipath_bgp.empty());
  for (size_t i : t.multipath_bgp) {
    // Stops the test here, since the next checks index record i + 1.
    ASSERT_LT(i + 1, t.bgp.size());
    EXPECT_EQ(key_of(t.bgp[i]), key_of(t.bgp[i + 1]));
    EXPECT_NE(0, std::memcmp(t.bgp[i].rnh_addr, t.bgp[i + 1].rnh_addr, 16));
  }
  EXPECT_EQ(t.bgp.size(), config.bgp_prefixes + t.multipath_bgp.size());
  // /48s dominate as in the Internet's table, and nothing is longer.
  EXPECT_GT(lengths[48], config.bgp_prefixes * 4 / 10);
  EXPECT_EQ(lengths.rbegin()->first, 48u);
}

TEST(InternetTable, SameSeedSameTable) {
  InternetTableConfig config;
  config.bgp_prefixes = 2000;
  InternetTable a = make_internet_table(config), b = make_internet_table(config);
  ASSERT_EQ(a.bgp.size(), b.bgp.size());
  // Compares whole records byte for byte, so any padding must be deterministic too.
  EXPECT_EQ(0, std::memcmp(a.bgp.data(), b.bgp.data(), a.bgp.size() * sizeof a.bgp[0]));
  config.seed = 2;
  InternetTable c = make_internet_table(config);
  // Sizes are compared first, so memcmp never reads past the end of the shorter table.
  EXPECT_FALSE(c.bgp.size() == a.bgp.size() &&
               std::memcmp(a.bgp.data(), c.bgp.data(), a.bgp.size() * sizeof a.bgp[0]) == 0);
}

}  // namespace
}  // namespace morva::cli
