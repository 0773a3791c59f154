// Mapping at one chosen address and nowhere else.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace morva::platform {

// mmap at exactly `at` (MAP_FIXED_NOREPLACE is added to `flags`), never over an existing mapping.
// Null with mmap's errno when it fails, or EEXIST when a kernel that does not know
// MAP_FIXED_NOREPLACE took `at` as a hint and mapped elsewhere (that mapping is undone).
void* morva_map_exactly(uintptr_t at, size_t length, int prot, int flags, int fd, off_t offset);

}  // namespace morva::platform
