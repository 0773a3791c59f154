// Small pieces the path selections share.
#pragma once

#include <morva/morva.h>

#include <cstdint>
#include <cstring>

#include "platform/ribcommon/ribcommon.h"

namespace morva::paths {

// fe80::/10: first byte 0xFE, top two bits of the second byte 10.
inline bool is_link_local(const uint8_t* addr) {
  return addr[0] == 0xFE && (addr[1] & 0xC0) == 0x80;
}

inline bool is_all_zero(const uint8_t* addr) {
  static const uint8_t zero[MORVA_IPV6_LEN] = {};
  return std::memcmp(addr, zero, MORVA_IPV6_LEN) == 0;
}

// An array from the RIB-common helpers, handed back when the scope ends.
class resolved_array {
 public:
  explicit resolved_array(const morva_rte* route)
      : entries_(morva_allocate_resolved(route, &capacity_)) {}
  ~resolved_array() { morva_free_resolved(entries_); }
  resolved_array(const resolved_array&) = delete;
  resolved_array& operator=(const resolved_array&) = delete;

  bool valid() const { return entries_ != nullptr; }
  int32_t flatten(const morva_rte* route, uint32_t selector) {
    return morva_rt_nh_flatten(route, entries_, capacity_, selector);
  }
  const morva_resolved& operator[](int32_t i) const { return entries_[i]; }

 private:
  uint32_t capacity_ = 0;
  morva_resolved* entries_;
};

inline const morva_nh* entry_nh(const morva_resolved& e) {
  return morva_link_to<const morva_nh>(e.nh);
}

inline const morva_resolution* entry_via(const morva_resolved& e) {
  return morva_link_to<const morva_resolution>(e.via);
}

inline const morva_nh_info* nh_info_of(const morva_nh* nh) {
  return morva_link_to<const morva_nh_info>(nh->nh_info);
}

// The interface an entry leaves by: its resolution's, else its own nh_info's.
inline uint32_t entry_iod(const morva_resolved& e) {
  if (const auto* via = entry_via(e)) return via->iod;
  const auto* info = nh_info_of(entry_nh(e));
  return info ? info->iod : 0;
}

// Builds the key the forwarding plane hashes and asks the hash for an index among n entries.
int loadshare_index(const uint8_t* first, const uint8_t* second, uint16_t word_b, uint16_t word_a,
                    uint32_t hash_arg, int32_t n);

}  // namespace morva::paths
