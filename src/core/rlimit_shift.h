// Arithmetic of the address-space limit adjustment.  The limit is assumed to cover the first
// 24 MiB of the main segment; only what the segment holds beyond that is added.
#pragma once

#include <sys/resource.h>

#include <cstdint>

inline constexpr uint32_t kMorvaCoveredSegmentBytes = 0x1800000;

inline constexpr rlim_t morva_segment_excess(uint32_t size) {
  return size > kMorvaCoveredSegmentBytes ? size - kMorvaCoveredSegmentBytes : 0;
}

// Moves a limit from covering old_excess to covering new_excess.  An addition that wraps means
// the limit was (near) unlimited, and it stays unlimited; a shrinking excess is subtracted even
// from RLIM_INFINITY.
inline constexpr rlim_t morva_rlimit_shift(rlim_t limit, rlim_t old_excess, rlim_t new_excess) {
  rlim_t base = limit - old_excess;
  rlim_t shifted = base + new_excess;
  return base > shifted ? RLIM_INFINITY : shifted;
}
