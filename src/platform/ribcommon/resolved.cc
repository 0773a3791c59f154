// Resolved arrays: allocation from a per-thread cache of low blocks, and the expansion of a
// route's best paths into entries.
#include <sys/mman.h>

#include <cstring>

#include "platform/ipv4/tarn.h"
#include "platform/ribcommon/ribcommon.h"
#include "platform/sys/map_exactly.h"

namespace {

// A route holds at most 255 best paths per list (the counts are 8-bit), so one block of this
// size holds every array and the IPv4 resolutions copied for it.
constexpr uint32_t kMaxEntries = 255;

struct resolved_block {
  morva_resolved entries[kMaxEntries];
  morva_resolution v4[kMaxEntries];  // copies of IPv4 resolutions that entries' via point to
};

constexpr size_t kBlockBytes = (sizeof(resolved_block) + 4095) & ~size_t{4095};

// Entries carry 32-bit addresses, so blocks must lie below 4 GiB.  They are placed in a window
// of their own, above the segments' windows and below AddressSanitizer's shadow, and never over
// an existing mapping.
constexpr uintptr_t kWindowTop = 0x7FF00000;
constexpr uintptr_t kWindowBottom = 0x7C000000;

resolved_block* map_low_block() {
  for (uintptr_t at = kWindowTop - kBlockBytes; at >= kWindowBottom; at -= kBlockBytes) {
    void* p = morva::platform::morva_map_exactly(at, kBlockBytes, PROT_READ | PROT_WRITE,
                                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != nullptr) return static_cast<resolved_block*>(p);
  }
  return nullptr;
}

// One spare block per thread keeps the common allocate/free pair free of system calls.
struct block_cache {
  resolved_block* spare = nullptr;
  ~block_cache() {
    if (spare) munmap(spare, kBlockBytes);
  }
};
thread_local block_cache t_cache;

uint32_t list_best_count(const morva_rte* route, uint32_t selector, morva_link* head) {
  if (selector == MORVA_RESOLVE_MULTICAST && route->mbest_count != 0) {
    *head = route->mpaths;
    return route->mbest_count;
  }
  *head = route->paths;
  return route->best_count;
}

// The resolution through which nh is reached; null when there is none to be had.  *ok says
// whether the path can be forwarded on at all.
const morva_resolution* path_via(const morva_nh* nh, morva_resolution* v4_slot, bool* ok) {
  *ok = false;
  const auto* info = morva_link_to<const morva_nh_info>(nh->nh_info);
  if (!info) return nullptr;
  if (nh->rnh) {
    const auto* entry = morva_link_to<const morva_rnh_entry>(info->u.recursive.rnh_entry);
    if (!entry || !entry->resolution) return nullptr;
    *ok = true;
    return morva_link_to<const morva_resolution>(entry->resolution);
  }
  if (morva_rt_path_is_v4_nh(nh->nh_table_id)) {
    tarn_v4_resolution res;
    if (!tarn_v4_resolve(nh->nh_table_id, info->u.gateway, &res)) return nullptr;
    std::memset(v4_slot, 0, sizeof *v4_slot);
    std::memcpy(v4_slot->fwd_addr, res.gateway, sizeof res.gateway);
    v4_slot->iod = res.iod;
    *ok = true;
    return v4_slot;
  }
  *ok = true;
  return nullptr;
}

}  // namespace

extern "C" {

morva_resolved* morva_allocate_resolved(const morva_rte* route, uint32_t* capacity_out) {
  if (!route || !capacity_out) return nullptr;
  resolved_block* block = t_cache.spare;
  if (block) {
    t_cache.spare = nullptr;
  } else {
    block = map_low_block();
    if (!block) return nullptr;
  }
  *capacity_out = route->best_count > route->mbest_count ? route->best_count : route->mbest_count;
  return block->entries;
}

int32_t morva_rt_nh_flatten(const morva_rte* route, morva_resolved* array, uint32_t capacity,
                            uint32_t selector) {
  if (!route || !array) return 0;
  auto* block = reinterpret_cast<resolved_block*>(array);
  if (capacity > kMaxEntries) capacity = kMaxEntries;
  morva_link link = 0;
  uint32_t count = list_best_count(route, selector, &link);
  uint32_t filled = 0;
  for (uint32_t pos = 0; pos < count && link && filled < capacity; ++pos) {
    const auto* nh = morva_link_to<const morva_nh>(link);
    bool ok = false;
    const morva_resolution* via = path_via(nh, &block->v4[filled], &ok);
    if (ok) {
      array[filled].nh = link;
      array[filled].position = pos;
      array[filled].via = morva_ptr_link(via);
      ++filled;
    }
    link = nh->next;
  }
  return static_cast<int32_t>(filled);
}

void morva_free_resolved(morva_resolved* array) {
  if (!array) return;
  auto* block = reinterpret_cast<resolved_block*>(array);
  if (!t_cache.spare) {
    t_cache.spare = block;
  } else {
    munmap(block, kBlockBytes);
  }
}

int morva_rt_path_is_v4_nh(int32_t nh_table_id) {
  return nh_table_id >= 0;
}

}  // extern "C"
