// Small pieces the path selections share.
#pragma once

#include <morva/morva.h>

#include <cstdint>
#include <cstring>

#include "core/reader_lock.h"
#include "platform/ipv4/tarn.h"
#include "platform/ipv4/tarn_read.h"
#include "platform/ribcommon/ribcommon.h"

namespace morva::paths {

inline bool is_all_zero(const uint8_t* addr) {
  static const uint8_t zero[MORVA_IPV6_LEN] = {};
  return std::memcmp(addr, zero, MORVA_IPV6_LEN) == 0;
}

// Both reader locks for a flow lookup: the IPv4 RIB's first, released last, whatever no_lock
// says, because resolved entries may point at the IPv4 RIB's answers.
class flow_locks {
 public:
  flow_locks() {
    (void)tarn_acquire_rdlock_fast();
    morva_reader_enter();
  }
  ~flow_locks() {
    morva_reader_leave();
    (void)tarn_release_rdlock_fast();
  }
  flow_locks(const flow_locks&) = delete;
  flow_locks& operator=(const flow_locks&) = delete;
};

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
