/*
 * Builds IPv6 prefix tables, by random generation or from a text file, and draws addresses that
 * such a table does or does not cover. Prefix work is done on 128-bit integers with the first
 * address byte on top, so containment is a mask and a compare. The generators and the file reader
 * fill a table_builder, which clears host bits and drops duplicates, and then shuffle its list.
 * The address functions take a finished table. Each function seeds its own random engine, so calls
 * share no state and their order does not matter.
 */
#include "support/prefix_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <unordered_set>

namespace morva::bench {
namespace {

using u128 = unsigned __int128;

// Length 0 is a case of its own because shifting a 128-bit value by 128 is undefined. len must not
// exceed 128; mask_of(48) shifts by 80 and leaves the top 48 bits set.
u128 mask_of(uint32_t len) {
  return len == 0 ? 0 : ~u128{0} << (128 - len);
}

// Peels off the lowest byte first and stores it last, which gives network byte order. key_of is
// the exact inverse.
address6 bytes_of(u128 k) {
  address6 b{};
  for (int i = 15; i >= 0; i--) {
    b[i] = static_cast<uint8_t>(k);
    k >>= 8;
  }
  return b;
}

u128 key_of(const address6& b) {
  u128 k = 0;
  for (uint8_t byte : b) k = (k << 8) | byte;
  return k;
}

using prefix_key = std::pair<u128, uint32_t>;

// Prefixes of /64 or shorter have a zero low half, so their hash rests on the top half and the
// length. The length must take part because one key can occur at several lengths, such as
// 2400::/16 and 2400::/32.
struct key_hash {
  size_t operator()(const std::pair<u128, uint32_t>& p) const {
    uint64_t x = static_cast<uint64_t>(p.first) ^
                 static_cast<uint64_t>(p.first >> 64) * 0x9E3779B97F4A7C15ull;
    return x ^ (p.second * 0xC2B2AE3D27D4EB4Full) ^ (x >> 29);
  }
};

// Lengths of allocations and sub-allocations, weighted as they appear in global tables.
constexpr uint8_t kMidLengths[] = {29, 29, 29, 32, 32, 32, 32, 32, 32, 32, 32, 30,
                                   31, 33, 34, 35, 36, 36, 36, 37, 38, 39, 40, 40,
                                   40, 41, 42, 43, 44, 44, 44, 45, 46, 47};
// Repeats act as weights: a uniform draw gives /56 and /64 four times in fourteen each.
constexpr uint8_t kLongLengths[] = {49, 50, 52, 52, 56, 56, 56, 56, 60, 62, 64, 64, 64, 64};
// Registry blocks of 2000::/3 that hold nearly all allocations.
constexpr uint16_t kRegistryBlocks[] = {0x2001, 0x2400, 0x2600, 0x2800, 0x2a00, 0x2c00,
                                        0x2401, 0x2602, 0x2a01, 0x2a02, 0x2a03, 0x2403};

// The registries' blocks of 2000::/3 with the share of holders each serves, roughly as the
// regional registries divide them.
struct registry_block {
  uint16_t top;  // first 16 bits
  uint16_t next; // bits 16..31
  uint8_t len;
  uint8_t weight;
};
// Weights are relative, not percentages: they add up to 99, and pick_block computes the sum
// itself, so an entry can be added without adjusting the others.
constexpr registry_block kAllocationBlocks[] = {
    {0x2a00, 0, 12, 34}, {0x2600, 0, 12, 20}, {0x2400, 0, 12, 20}, {0x2800, 0, 12, 12},
    {0x2c00, 0, 12, 3},  {0x2001, 0x0200, 23, 1}, {0x2001, 0x0400, 23, 1}, {0x2001, 0x0600, 23, 1},
    {0x2001, 0x0800, 22, 1}, {0x2001, 0x1200, 23, 1}, {0x2001, 0x1400, 22, 1},
    {0x2001, 0x4000, 21, 1}, {0x2001, 0x8000, 19, 1}, {0x2003, 0, 18, 2}};

// Draws a block by weight.
const registry_block& pick_block(std::mt19937_64& rng) {
  uint32_t total = 0;
  for (const registry_block& b : kAllocationBlocks) total += b.weight;
  uint32_t at = static_cast<uint32_t>(rng() % total);
  // Walks the weights, taking each off the draw until it fits. A draw of 60 becomes 26 after the
  // first block and 6 after the second, so the third, 0x2400, is returned.
  for (const registry_block& b : kAllocationBlocks) {
    if (at < b.weight) return b;
    at -= b.weight;
  }
  // The draw is below the total, so the loop has already returned; this gives the function a value
  // on every path.
  return kAllocationBlocks[0];
}

u128 block_key(const registry_block& b) {
  return ((u128{b.top} << 112) | (u128{b.next} << 96)) & mask_of(b.len);
}

// A table being filled: distinct prefixes only, host bits cleared.
struct table_builder {
  explicit table_builder(size_t count) { out.reserve(count); }
  bool add(u128 key, uint32_t len) {
    // Masking comes before the duplicate check, so 2001:db8::1/32 and 2001:db8::/32 count as one
    // prefix.
    key &= mask_of(len);
    if (!seen.insert({key, len}).second) return false;
    out.push_back({bytes_of(key), static_cast<uint8_t>(len)});
    return true;
  }
  std::unordered_set<prefix_key, key_hash> seen;
  std::vector<prefix6> out;
};

}  // namespace

// Works in two phases: first the holders, with their own announcements and pieces, then customers
// and direct assignments until the table is full or the tries run out.
std::vector<prefix6> allocation_like_table(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto wide = [&] { return (u128{rng()} << 64) | rng(); };
  // outer's bits, then random bits down to len: a place anywhere inside outer.
  auto inside = [&](u128 outer, uint32_t outer_len, uint32_t len) {
    // For a /32 inside a /12, the top 12 bits come from outer, the next 20 are random and the low
    // 96 are cleared.
    return ((outer & mask_of(outer_len)) | (wide() & ~mask_of(outer_len))) & mask_of(len);
  };
  table_builder t(count);
  struct holder {
    u128 key;
    uint32_t len;
  };
  std::vector<holder> holders;
  std::vector<double> weight_sum;  // running sum of the holders' customer weights
  // One holder per six prefixes, at least eight: a count of 600 gives 100. A small table can fill
  // up before all its holders are drawn.
  size_t n_holders = std::max<size_t>(8, count / 6);
  constexpr uint8_t kHolderLengths[] = {32, 32, 32, 32, 32, 32, 29, 29, 29, 30, 31};
  constexpr uint8_t kDeaggregates[] = {33, 34, 35, 36, 36, 40, 40, 40};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  while (holders.size() < n_holders && t.out.size() < count) {
    const registry_block& b = pick_block(rng);
    uint32_t len = kHolderLengths[rng() % std::size(kHolderLengths)];
    holder h{inside(block_key(b), b.len, len), len};
    if (t.seen.count({h.key, h.len})) continue;
    if (rng() % 100 < 85) t.add(h.key, h.len);  // some holders announce only pieces
    if (rng() % 100 < 20) {
      for (uint32_t k = 1 + static_cast<uint32_t>(rng() % 6); k > 0 && t.out.size() < count; k--) {
        uint32_t piece = kDeaggregates[rng() % std::size(kDeaggregates)];
        t.add(inside(h.key, h.len, piece), piece);
      }
    }
    // A holder is kept even when its own prefix was not announced, so customers can still be
    // placed in space that has no covering route.
    holders.push_back(h);
    // Customers per holder are heavy-tailed: most holders have a few, some have thousands.
    double w = 1.0 / std::pow(1.0 - unit(rng) * 0.999, 1.0 / 1.1);
    // Entry i must belong to holders[i], so both vectors grow together. The factor 0.999 bounds
    // the weight w, which runs from 1 to about 534.
    weight_sum.push_back((weight_sum.empty() ? 0.0 : weight_sum.back()) + w);
  }
  // Binary search over the running sums makes the chance proportional to the weight: with weights
  // 1, 3 and 6 the sums are 1, 4 and 10, and a draw of 2.5 picks the second holder. At least one
  // holder must exist, which holds whenever the loop below runs, since the first phase ends only
  // with a full table or all holders drawn.
  auto pick_holder = [&]() -> const holder& {
    double at = unit(rng) * weight_sum.back();
    size_t i = static_cast<size_t>(
        std::lower_bound(weight_sum.begin(), weight_sum.end(), at) - weight_sum.begin());
    return holders[std::min(i, holders.size() - 1)];
  };
  std::vector<prefix_key> sites;
  size_t guard = 0;
  // Duplicates add nothing, so the tries are capped at 20 per wanted prefix; a crowded address
  // space then gives a shorter table instead of an endless loop.
  while (t.out.size() < count && guard++ < count * 20) {
    uint32_t pick = static_cast<uint32_t>(rng() % 1000);
    if (pick < 90) {  // provider-independent /48 and /44 assignments straight from a block
      const registry_block& b = pick_block(rng);
      // These /48s are not recorded in sites, so the next branch draws its more specifics from
      // customers' /48s only.
      t.add(inside(block_key(b), b.len, pick < 75 ? 48 : 44), pick < 75 ? 48 : 44);
    } else if (pick < 110 && !sites.empty()) {  // more specifics of a customer's /48
      const prefix_key& s = sites[rng() % sites.size()];
      uint32_t len = 49 + static_cast<uint32_t>(rng() % 16);
      t.add(inside(s.first, s.second, len), len);
    } else {  // customers, anywhere in the holder's whole allocation
      const holder& h = pick_holder();
      // Of 1000 draws, 70 give a /44, 40 a /40 and the remaining 780 a /48. While sites is still
      // empty, draws from 90 to 109 also land here and give a /44.
      uint32_t len = pick < 180 ? 44 : pick < 220 ? 40 : 48;
      u128 key = inside(h.key, h.len, len);
      if (t.add(key, len) && len == 48) sites.push_back({key, len});
    }
  }
  std::shuffle(t.out.begin(), t.out.end(), rng);
  // The list is a member of a local object, so without the explicit move the return would copy it.
  return std::move(t.out);
}

// The caller's table is replaced only after the whole file has been read; on an error it keeps its
// old contents.
bool read_prefix_file(const std::string& path, std::vector<prefix6>* table, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  table_builder t(0);
  std::string line;
  for (size_t number = 1; std::getline(in, line); number++) {
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    // When nothing follows the prefix, the search returns npos, and the resulting huge count makes
    // substr take the rest of the line.
    std::string word = line.substr(start, line.find_first_of(" \t\r", start) - start);
    size_t slash = word.find('/');
    std::string addr = word.substr(0, slash);
    unsigned long len = 128;
    char* end = nullptr;
    if (slash != std::string::npos) {
      const char* digits = word.c_str() + slash + 1;
      len = std::strtoul(digits, &end, 10);
      // 129 marks a bad length, such as the missing digits in "::/" or the trailing letter in
      // "::/48x", so that the one check below rejects it together with lengths that are too large.
      if (end == digits || *end != '\0') len = 129;
    }
    address6 bytes{};
    if (len > 128 || inet_pton(AF_INET6, addr.c_str(), bytes.data()) != 1) {
      *error = path + ":" + std::to_string(number) + ": not an IPv6 prefix: " + word;
      return false;
    }
    t.add(key_of(bytes), static_cast<uint32_t>(len));
  }
  // The seed is fixed, so the same file gives the same order on each run.
  std::mt19937_64 rng(1);
  std::shuffle(t.out.begin(), t.out.end(), rng);
  *table = std::move(t.out);
  return true;
}

// Builds from the outside in: allocations first, then a random mix in which each new prefix is
// placed inside one accepted earlier. The lists of allocations, mids and sites hold the possible
// parents.
std::vector<prefix6> internet_like_table(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto wide = [&] { return (u128{rng()} << 64) | rng(); };
  std::vector<prefix_key> allocations, mids, sites, longs;
  table_builder t(count);
  std::vector<prefix6>& out = t.out;
  auto add = [&](u128 key, uint32_t len) { return t.add(key, len); };
  // A within b's range: b's bits, then random bits up to len.
  auto inside = [&](u128 outer, uint32_t outer_len, uint32_t len) {
    return ((outer & mask_of(outer_len)) | (wide() & ~mask_of(outer_len))) & mask_of(len);
  };
  size_t n_alloc = std::max<size_t>(16, count / 16);
  while (allocations.size() < n_alloc && out.size() < count) {
    u128 block = u128{kRegistryBlocks[rng() % std::size(kRegistryBlocks)]} << 112;
    uint32_t len = 29 + static_cast<uint32_t>(rng() % 4);
    u128 key = inside(block, 16, len);
    // Only a prefix that was new becomes a parent, so no allocation is listed twice and drawn more
    // often for it.
    if (add(key, len)) allocations.push_back({key, len});
  }
  size_t guard = 0;
  while (out.size() < count && guard++ < count * 20) {
    // Of 1000 draws, 2 are for host routes, 148 for long prefixes, 350 for the middle lengths and
    // 500 for /48s. Until the first site exists, the draws below 150 go to the middle lengths.
    uint32_t pick = static_cast<uint32_t>(rng() % 1000);
    if (pick < 2 && !sites.empty()) {  // host routes
      auto& s = sites[rng() % sites.size()];
      add(inside(s.first, s.second, 128), 128);
    } else if (pick < 150 && !sites.empty()) {  // more specifics inside end sites
      auto& s = sites[rng() % sites.size()];
      uint32_t len = kLongLengths[rng() % std::size(kLongLengths)];
      u128 key = inside(s.first, s.second, len);
      if (add(key, len)) longs.push_back({key, len});
    } else if (pick < 500) {  // sub-allocations and further allocations
      auto& a = allocations[rng() % allocations.size()];
      // Keeps the new prefix from being shorter than its parent. In a /32 allocation a drawn 29
      // becomes 32, which is the allocation itself, so add refuses it and the try is spent.
      uint32_t len = std::max<uint32_t>(a.second, kMidLengths[rng() % std::size(kMidLengths)]);
      u128 key = inside(a.first, a.second, len);
      if (add(key, len)) mids.push_back({key, len});
    } else {  // end sites, often inside a sub-allocation
      // Middle prefixes are at most /47, so a /48 always fits inside one.
      bool in_mid = !mids.empty() && rng() % 3 == 0;
      auto& outer = in_mid ? mids[rng() % mids.size()] : allocations[rng() % allocations.size()];
      u128 key = inside(outer.first, outer.second, 48);
      if (add(key, 48)) sites.push_back({key, 48});
    }
  }
  std::shuffle(out.begin(), out.end(), rng);
  return std::move(t.out);
}

// An empty table gives an empty result. An address may also fall inside a longer prefix of the
// table, so its longest match need not be the prefix it was drawn from.
std::vector<address6> addresses_hitting(const std::vector<prefix6>& table, size_t count,
                                        uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<address6> out;
  out.reserve(count);
  for (size_t i = 0; i < count && !table.empty(); i++) {
    const prefix6& p = table[rng() % table.size()];
    u128 random = (u128{rng()} << 64) | rng();
    // Only the bits beyond the prefix length are random; for a /128 there are none, and the
    // address is the prefix itself.
    out.push_back(bytes_of(key_of(p.addr) | (random & ~mask_of(p.len))));
  }
  return out;
}

std::vector<address6> addresses_missing(const std::vector<prefix6>& table, size_t count,
                                        uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<address6> out;
  if (table.empty()) return out;
  std::unordered_set<prefix_key, key_hash> prefixes;
  std::set<uint32_t> lengths;
  for (const prefix6& p : table) {
    prefixes.insert({key_of(p.addr), p.len});
    lengths.insert(p.len);
  }
  auto covered = [&](u128 a) {
    // One hash probe per distinct length replaces a scan of the table: a prefix covers the address
    // exactly when the address cut to that length is a stored key.
    for (uint32_t len : lengths) {
      if (prefixes.count({a & mask_of(len), len})) return true;
    }
    return false;
  };
  out.reserve(count);
  // Where the table's own /16s are nearly full, fall back to all of 2000::/3.
  for (size_t tries = 0; out.size() < count && tries < count * 8; tries++) {
    // For 1000 addresses, up to 4000 tries keep the top 16 bits of a table entry, and 4000 more
    // keep only the 3 bits of 2000::/3. The result stays short if these run out, and is empty when
    // the table holds ::/0.
    bool own = tries < count * 4;
    u128 outer = own ? key_of(table[rng() % table.size()].addr) : u128{0x2} << 124;
    u128 a = (outer & mask_of(own ? 16 : 3)) | (((u128{rng()} << 64) | rng()) & ~mask_of(own ? 16 : 3));
    if (!covered(a)) out.push_back(bytes_of(a));
  }
  return out;
}

}  // namespace morva::bench
