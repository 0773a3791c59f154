// Routes numbered 0, 1, 2, ...: route i is 2001:db8:XXXX:XX00::/64 with i in the middle bytes
// and i as its path's metric, so that a reader can tell a whole route from a changed or freed
// one.  Header-only, for tests and benchmarks alike.
#pragma once

#include <morva/records.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace morva::test {

inline constexpr uint8_t kNumberedLength = 64;

inline void numbered_prefix(uint32_t i, uint8_t out[16]) {
  std::memset(out, 0, 16);
  const uint8_t head[4] = {0x20, 0x01, 0x0d, 0xb8};
  std::memcpy(out, head, sizeof head);
  out[4] = uint8_t(i >> 16);
  out[5] = uint8_t(i >> 8);
  out[6] = uint8_t(i);
}

inline std::vector<morva_route_add_rec> numbered_routes(uint32_t table, uint32_t first,
                                                        uint32_t count) {
  std::vector<morva_route_add_rec> recs(count);
  const uint8_t gateway[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t p[16];
    numbered_prefix(first + i, p);
    morva_route_add_direct(&recs[i], table, p, kNumberedLength, gateway, 2, 1, first + i);
  }
  return recs;
}

inline std::vector<morva_route_del_rec> numbered_deletions(uint32_t table, uint32_t first,
                                                           uint32_t count) {
  std::vector<morva_route_del_rec> recs(count);
  for (uint32_t i = 0; i < count; ++i) {
    recs[i] = morva_route_del_rec{};
    recs[i].table_id = table;
    numbered_prefix(first + i, recs[i].prefix);
    recs[i].prefix_len = kNumberedLength;
    recs[i].scope = MORVA_DEL_ALL_PATHS;
  }
  return recs;
}

}  // namespace morva::test
