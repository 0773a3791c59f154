// How the trees' writer side obtains memory in the shared segment.  The RIB store hands its
// segment allocator in through this record; tests and benchmarks use a fixed-address arena.
#pragma once

#include <cstdint>

extern "C" {

// REQUIRES of an allocator:
//  - alloc returns `size` bytes aligned to at least 8, at an address below 4 GiB that every
//    process maps at the same place (the trees store 32-bit links to it), or null when out of
//    memory; the bytes need not be zeroed.
//  - free takes back a block that alloc returned, with the size it was asked for.
// The trees call both only from writer calls, which run under the RIB's write lock.
typedef struct tree_alloc {
  void* ctx;
  void* (*alloc)(void* ctx, uint32_t size);
  void (*free)(void* ctx, void* ptr, uint32_t size);
} tree_alloc;

}  // extern "C"
