// How much of this process's file-backed memory really sits on huge pages: a tmpfs mounted
// huge=always gives them only to mappings it can align, so the benchmarks report what they got
// rather than what they asked for.
#pragma once

#include <cstdint>

namespace morva::bench {

// Bytes on huge pages of the shared-memory and file mappings that lie wholly inside [lo, hi),
// from /proc/self/smaps; 0 when it cannot be read.
double file_huge_page_bytes(uintptr_t lo = 0, uintptr_t hi = UINTPTR_MAX);

}  // namespace morva::bench
