// A tree allocator over one private fixed-address mapping below 4 GiB, for tests, benchmarks
// and tools that build trees without the RIB store.  Blocks are carved from the mapping by
// bumping a pointer and recycled through free lists by size; nothing is returned to the system
// before the arena is closed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/tree/tree_alloc.h"

namespace morva {

struct tree_arena {
  uint8_t* base = nullptr;
  uint64_t size = 0;
  uint64_t used = 0;  // high-water mark of the bump pointer
  uint64_t live = 0;  // bytes handed out and not yet freed
  uint64_t peak_live = 0;
  uint32_t free_small[257] = {};  // free-list heads by size / 8, for sizes up to 2048
  uint32_t free_large = 0;        // larger blocks: one list, first fit of the exact size
  uint32_t fail_after = 0;        // test knob: when nonzero, the n-th next alloc fails
};

// Maps `size` bytes at `preferred` or, when that range is taken, at the next free 64 MiB step
// of the windows the trees may use (below 0x58000000, and 0x60000000 up to 0x7FFF8000).
// With `file_dir`, the blocks live in an unnamed file there instead of anonymous memory, so
// that the arena takes the pages of that directory's filesystem (a tmpfs mounted huge=always
// gives huge pages, as the RIB's segments get them from their segment directory).
// Result: true on success; false with errno set.
bool tree_arena_open(tree_arena* arena, uint64_t size, uintptr_t preferred,
                     const char* file_dir = nullptr);
void tree_arena_close(tree_arena* arena);

// The allocator record the tree writer calls take; valid while the arena is open.
tree_alloc tree_arena_allocator(tree_arena* arena);

}  // namespace morva
