#include "support/prefix_table.h"

#include <algorithm>
#include <random>
#include <unordered_set>

namespace morva::bench {
namespace {

using u128 = unsigned __int128;

u128 mask_of(uint32_t len) {
  return len == 0 ? 0 : ~u128{0} << (128 - len);
}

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
constexpr uint8_t kLongLengths[] = {49, 50, 52, 52, 56, 56, 56, 56, 60, 62, 64, 64, 64, 64};
// Registry blocks of 2000::/3 that hold nearly all allocations.
constexpr uint16_t kRegistryBlocks[] = {0x2001, 0x2400, 0x2600, 0x2800, 0x2a00, 0x2c00,
                                        0x2401, 0x2602, 0x2a01, 0x2a02, 0x2a03, 0x2403};

}  // namespace

std::vector<prefix6> internet_like_table(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto wide = [&] { return (u128{rng()} << 64) | rng(); };
  std::unordered_set<std::pair<u128, uint32_t>, key_hash> seen;
  std::vector<std::pair<u128, uint32_t>> allocations, mids, sites, longs;
  std::vector<prefix6> out;
  out.reserve(count);
  auto add = [&](u128 key, uint32_t len) {
    key &= mask_of(len);
    if (!seen.insert({key, len}).second) return false;
    out.push_back({bytes_of(key), static_cast<uint8_t>(len)});
    return true;
  };
  // A within b's range: b's bits, then random bits up to len.
  auto inside = [&](u128 outer, uint32_t outer_len, uint32_t len) {
    return ((outer & mask_of(outer_len)) | (wide() & ~mask_of(outer_len))) & mask_of(len);
  };
  size_t n_alloc = std::max<size_t>(16, count / 16);
  while (allocations.size() < n_alloc && out.size() < count) {
    u128 block = u128{kRegistryBlocks[rng() % std::size(kRegistryBlocks)]} << 112;
    uint32_t len = 29 + static_cast<uint32_t>(rng() % 4);
    u128 key = inside(block, 16, len);
    if (add(key, len)) allocations.push_back({key, len});
  }
  size_t guard = 0;
  while (out.size() < count && guard++ < count * 20) {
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
      uint32_t len = std::max<uint32_t>(a.second, kMidLengths[rng() % std::size(kMidLengths)]);
      u128 key = inside(a.first, a.second, len);
      if (add(key, len)) mids.push_back({key, len});
    } else {  // end sites, often inside a sub-allocation
      bool in_mid = !mids.empty() && rng() % 3 == 0;
      auto& outer = in_mid ? mids[rng() % mids.size()] : allocations[rng() % allocations.size()];
      u128 key = inside(outer.first, outer.second, 48);
      if (add(key, 48)) sites.push_back({key, 48});
    }
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

std::vector<address6> addresses_hitting(const std::vector<prefix6>& table, size_t count,
                                        uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<address6> out;
  out.reserve(count);
  for (size_t i = 0; i < count && !table.empty(); i++) {
    const prefix6& p = table[rng() % table.size()];
    u128 random = (u128{rng()} << 64) | rng();
    out.push_back(bytes_of(key_of(p.addr) | (random & ~mask_of(p.len))));
  }
  return out;
}

}  // namespace morva::bench
