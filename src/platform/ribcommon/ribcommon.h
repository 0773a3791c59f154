// The RIB-common helpers: they expand a route's paths into resolved entries for the path
// selections of the library.
//
// Selector 0 expands the route's unicast best paths (the first best_count of `paths`).  Selector 1
// expands its multicast best paths (the first mbest_count of `mpaths`) when it has any, else its
// unicast best paths, so that a multicast lookup that falls back to the unicast count still finds
// them.  Either way a null `next` ends the list early.
//
// Each path gets its `via`:
//   - a recursive path (rnh set): its entry's current resolution; a path whose entry is not
//     resolved (or that has no nh_info) is left out;
//   - a direct path with an IPv4 next hop (nh_table_id non-negative): the IPv4 RIB's current
//     resolution of the IPv4 address in the first 4 bytes of its gateway, copied into the array's
//     own storage; an IPv4 next hop the IPv4 RIB cannot resolve is left out;
//   - any other direct path: 0; one without nh_info is left out, it has no gateway to report.
// Entries keep the order of the list.
//
// The array is sized for the route, so a flatten never runs out of room: its capacity is the
// larger of the two best-path counts.  Arrays come from a small per-thread cache of blocks mapped
// in a window of their own below 4 GiB (0x7C000000-0x7FF00000: entries hold 32-bit addresses);
// a block is handed back by morva_free_resolved in the same call that allocated it.
#pragma once

#include <morva/morva.h>

#include <cstdint>

extern "C" {

#define MORVA_RESOLVE_UNICAST 0u
#define MORVA_RESOLVE_MULTICAST 1u

// An array for the route's paths, its capacity in *capacity_out; null when the route is null or
// no memory can be had.
morva_resolved* morva_allocate_resolved(const morva_rte* route, uint32_t* capacity_out);

// Fills entries from index 0 (never more than capacity) and returns how many.
int32_t morva_rt_nh_flatten(const morva_rte* route, morva_resolved* array, uint32_t capacity,
                            uint32_t selector);

// Releases an array; null is ignored.
void morva_free_resolved(morva_resolved* array);

// Nonzero when a path's next-hop table id names an IPv4 table.
int morva_rt_path_is_v4_nh(int32_t nh_table_id);

}  // extern "C"
