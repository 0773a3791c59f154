/*
 * Fills the table in three passes, loopbacks with their IGP paths, then statics, then BGP, because
 * a BGP record takes its next hop from the loopbacks already stored. One generator seeded from the
 * config makes each random choice, so adding, dropping or reordering a draw changes what is drawn
 * after it. A set of address and length pairs is shared by the passes: it turns away repeated BGP
 * prefixes and ends up as the count of distinct ones.
 */
#include "cli/internet_table.h"

#include <cstring>
#include <unordered_set>

namespace morva::cli {

namespace {

// splitmix64: small, fast, and the same sequence on every machine.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // n must not be zero, as it is the divisor.
  uint32_t below(uint32_t n) { return uint32_t(next() % n); }
};

// Share of each prefix length among the IPv6 Internet's prefixes, in tenths of a percent.
struct LengthShare {
  uint8_t length;
  uint16_t per_mille;
};
// The shares add up to 1000, the range pick_length rolls in.
constexpr LengthShare kLengths[] = {
    {29, 30}, {32, 130}, {33, 10}, {34, 10}, {36, 40}, {40, 80},
    {42, 20}, {44, 90},  {45, 10}, {46, 30}, {47, 30}, {48, 520},
};

// Allocated blocks BGP prefixes are drawn from: the regional registries' /12s.
constexpr uint16_t kBlocks[] = {0x2400, 0x2600, 0x2800, 0x2a00, 0x2c00, 0x2001};

// Returns the first length whose running sum exceeds the roll: a roll of 30 is not below 30 but is
// below 160, so it gives 32.
uint8_t pick_length(Random& rng) {
  uint32_t roll = rng.below(1000), sum = 0;
  for (const LengthShare& s : kLengths) {
    sum += s.per_mille;
    if (roll < sum) return s.length;
  }
  return 48;
}

// Bits count from the top of byte 0: for length 29 the first one cleared is mask 0x04 of byte 3,
// which keeps 0xf8 of that byte.
void clear_host_bits(uint8_t* addr, unsigned length) {
  for (unsigned bit = length; bit < 128; ++bit) addr[bit / 8] &= uint8_t(~(0x80u >> (bit % 8)));
}

struct PrefixKey {
  Address addr;
  uint8_t length;
  bool operator==(const PrefixKey& o) const { return length == o.length && addr == o.addr; }
};
struct PrefixHash {
  size_t operator()(const PrefixKey& k) const {
    uint64_t a, b;
    std::memcpy(&a, k.addr.data(), 8);
    std::memcpy(&b, k.addr.data() + 8, 8);
    // The length takes part so that one address at several lengths spreads over the buckets.
    return size_t((a * 0x9e3779b97f4a7c15ull) ^ (b + k.length));
  }
};

Address address_of(uint16_t w0, uint16_t w1, uint16_t w2, uint16_t w7) {
  Address a{};
  a[0] = uint8_t(w0 >> 8), a[1] = uint8_t(w0);
  a[2] = uint8_t(w1 >> 8), a[3] = uint8_t(w1);
  a[4] = uint8_t(w2 >> 8), a[5] = uint8_t(w2);
  a[14] = uint8_t(w7 >> 8), a[15] = uint8_t(w7);
  return a;
}

Address link_local(uint16_t id) {
  return address_of(0xfe80, 0, 0, id);
}

morva_route_add_rec direct_route(uint32_t table, const Address& prefix, uint8_t length,
                                 const Address& gateway, uint32_t iod, uint8_t distance,
                                 uint32_t metric, uint32_t type) {
  morva_route_add_rec rec;
  // rec is uninitialised until this call, so it has to come before the flags are ORed in.
  morva_route_add_direct(&rec, table, prefix.data(), length, gateway.data(), iod, distance, metric);
  rec.route_type = type;
  rec.path_flags |= MORVA_NH_FLAG_DIRECT;
  rec.nh_table_id = MORVA_NH_TABLE_IPV6;
  return rec;
}

morva_route_add_rec recursive_route(uint32_t table, const Address& prefix, uint8_t length,
                                    const Address& next_hop, uint8_t distance, uint32_t metric,
                                    uint32_t type) {
  morva_route_add_rec rec;
  // Fields not assigned below stay zero, so the record has no gateway, interface or path flags and
  // is reached through rnh_addr alone.
  std::memset(&rec, 0, sizeof rec);
  rec.table_id = table;
  std::memcpy(rec.prefix, prefix.data(), 16);
  rec.prefix_len = length;
  rec.distance = distance;
  rec.metric = metric;
  rec.route_type = type;
  rec.nh_table_id = MORVA_NH_TABLE_IPV6;
  std::memcpy(rec.rnh_addr, next_hop.data(), 16);
  rec.rnh_len = 128;
  return rec;
}

}  // namespace

InternetTable make_internet_table(const InternetTableConfig& config) {
  InternetTable t;
  Random rng{config.seed};
  std::unordered_set<PrefixKey, PrefixHash> seen;
  const uint32_t table = config.table_id;

  // IGP: each router's loopback in 2001:db8:ffff::/48; every eighth one over two equal paths.
  for (uint32_t r = 0; r < config.routers; ++r) {
    Address loop = address_of(0x2001, 0x0db8, 0xffff, uint16_t(r + 1));
    t.loopbacks.push_back(loop);
    uint32_t metric = 10 * (1 + r % 5);
    t.igp.push_back(direct_route(table, loop, 128, link_local(uint16_t(r + 1)), 1 + r % 8, 115,
                                 metric, kTypeIgp));
    // The second path keeps the distance and metric and changes gateway and interface: router 8
    // uses fe80::9 on interface 1 and fe80::108 on interface 2.
    if (r % 8 == 0) {
      t.igp.push_back(direct_route(table, loop, 128, link_local(uint16_t(0x100 + r)),
                                   1 + (r + 1) % 8, 115, metric, kTypeIgp));
    }
    seen.insert({loop, 128});
  }

  // Statics: a default route, an aggregate and an attached prefix.
  Address zero{};
  t.statics.push_back(direct_route(table, zero, 0, link_local(0xfffe), 1, 1, 0, kTypeStatic));
  Address agg = address_of(0x2001, 0x0db8, 0x0100, 0);
  t.statics.push_back(direct_route(table, agg, 40, link_local(0xfffd), 2, 1, 0, kTypeStatic));
  Address lan = address_of(0x2001, 0x0db8, 0x0200, 0);
  morva_route_add_rec attached = direct_route(table, lan, 64, zero, 3, 0, 0, kTypeStatic);
  attached.path_flags |= MORVA_NH_FLAG_ATTACHED;
  t.statics.push_back(attached);
  seen.insert({zero, 0});
  seen.insert({agg, 40});
  seen.insert({lan, 64});

  // BGP: distinct prefixes of Internet-like lengths, each through one or two loopbacks.
  t.bgp.reserve(size_t(config.bgp_prefixes) * (100 + config.multipath_percent) / 100 + 1);
  uint32_t made = 0;
  while (made < config.bgp_prefixes) {
    Address p{};
    uint64_t bits = rng.next();
    uint16_t block = kBlocks[rng.below(sizeof kBlocks / sizeof kBlocks[0])];
    uint16_t w0 = block == 0x2001 ? block : uint16_t(block | ((bits >> 48) & 0x01ff));
    // Six random bytes cover bits 16 to 63, enough for the longest length drawn, 48.
    std::memcpy(p.data() + 2, &bits, 6);
    p[0] = uint8_t(w0 >> 8);
    p[1] = uint8_t(w0);
    uint8_t length = pick_length(rng);
    // Must precede the lookup in seen, or two draws differing only in host bits would pass as
    // distinct prefixes.
    clear_host_bits(p.data(), length);
    if (block == 0x2001 && p[2] == 0x0d && p[3] == 0xb8) continue;  // keep the lab's /32 apart
    // A rejected draw leaves made alone, so the loop ends with exactly bgp_prefixes new prefixes.
    if (!seen.insert({p, length}).second) continue;
    ++made;
    bool external = rng.below(4) != 0;
    uint8_t distance = external ? 20 : 200;
    uint32_t type = external ? kTypeEbgp : kTypeIbgp;
    uint32_t med = rng.below(4) * 10;
    // Needs at least one router.
    uint32_t first = rng.below(config.routers);
    if (rng.below(100) < config.multipath_percent && config.routers > 1) {
      // Taken before the pushes, so it is the index of the first of the two records.
      t.multipath_bgp.push_back(t.bgp.size());
      // The offset runs from 1 to routers - 1, so second never equals first: with 64 routers,
      // first 60 and a draw of 10 give 71 % 64 = 7.
      uint32_t second = (first + 1 + rng.below(config.routers - 1)) % config.routers;
      t.bgp.push_back(recursive_route(table, p, length, t.loopbacks[first], distance, med, type));
      t.bgp.push_back(recursive_route(table, p, length, t.loopbacks[second], distance, med, type));
    } else {
      t.bgp.push_back(recursive_route(table, p, length, t.loopbacks[first], distance, med, type));
    }
  }
  // Counts prefixes, not records: the defaults give 64 loopbacks, 3 statics and 200000 BGP
  // prefixes, 200067 in all.
  t.unique_prefixes = seen.size();
  return t;
}

}  // namespace morva::cli
