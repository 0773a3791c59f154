// Marks the server keeps on path records, in a word of morva_nh that belongs to the server's own
// bookkeeping: readers never look at it, and it goes with the path when the path is freed.
#pragma once

#include <morva/layout.h>

namespace morva::apply {

// Kept from before its client's restart and not sent again yet.
inline bool path_is_stale(const morva_nh* nh) {
  return nh->reserved_88[0] != 0;
}
inline void mark_path_stale(morva_nh* nh, bool stale) {
  nh->reserved_88[0] = stale ? 1u : 0u;
}

}  // namespace morva::apply
