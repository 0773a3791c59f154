/*
 * Asks mmap for one address and turns every other outcome into null, so a non-null result is the
 * address requested.
 */
#include "platform/sys/map_exactly.h"

#include <sys/mman.h>

#include <cerrno>

namespace morva::platform {

void* morva_map_exactly(uintptr_t at, size_t length, int prot, int flags, int fd, off_t offset) {
  void* want = reinterpret_cast<void*>(at);
  void* got = mmap(want, length, prot, flags | MAP_FIXED_NOREPLACE, fd, offset);
  if (got == MAP_FAILED) return nullptr;
  if (got == want) return got;
  munmap(got, length);
  // Set last, since munmap may change errno.
  errno = EEXIST;
  return nullptr;
}

}  // namespace morva::platform
