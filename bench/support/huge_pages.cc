/*
 * Adds up the huge-page share of the file and shared-memory mappings in an address range by
 * reading the kernel's per-mapping report line by line, each header line deciding whether the
 * counters after it count.
 */
#include "support/huge_pages.h"

#include <cinttypes>
#include <cstdio>

namespace morva::bench {

double file_huge_page_bytes(uintptr_t lo, uintptr_t hi) {
  FILE* f = std::fopen("/proc/self/smaps", "r");
  if (!f) return 0;
  char line[512];
  bool inside = false;
  double bytes = 0;
  while (std::fgets(line, sizeof line, f)) {
    uintptr_t from = 0, to = 0;
    // A mapping's first line is "from-to perms ..."; no field line starts with "hex-hex".
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2) {
      // A mapping that only partly overlaps the range is left out whole, as its counters are not
      // split by address.
      inside = from >= lo && to <= hi;
      continue;
    }
    unsigned long kib = 0;
    if (inside && (std::sscanf(line, "FilePmdMapped: %lu kB", &kib) == 1 ||
                   std::sscanf(line, "ShmemPmdMapped: %lu kB", &kib) == 1)) {
      bytes += static_cast<double>(kib) * 1024;
    }
  }
  std::fclose(f);
  return bytes;
}

}  // namespace morva::bench
