#include "platform/tree/tree_arena.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sys/map_exactly.h"

namespace morva {
namespace {

constexpr uint64_t kStep = 64ull << 20;
constexpr uint32_t kSmallMax = 2048;

struct window {
  uintptr_t lo;
  uintptr_t hi;
};
// Below the sanitizer's shadow memory and clear of the range valgrind loads itself into.
constexpr window kWindows[] = {{0x10000000, 0x58000000}, {0x60000000, 0x7FFF8000}};

// fd < 0: anonymous memory; else the file's pages, shared so that they are the file's own.
bool morva_map_at(uintptr_t at, uint64_t size, int fd, uint8_t** out) {
  int flags = fd < 0 ? MAP_PRIVATE | MAP_ANONYMOUS : MAP_SHARED;
  void* p = platform::morva_map_exactly(at, size, PROT_READ | PROT_WRITE, flags | MAP_NORESERVE,
                                        fd, 0);
  if (p == nullptr) return false;
  *out = static_cast<uint8_t*>(p);
  return true;
}

bool morva_fits(uintptr_t at, uint64_t size) {
  for (const window& w : kWindows) {
    if (at >= w.lo && at + size <= w.hi) return true;
  }
  return false;
}

uint32_t morva_round_size(uint32_t size) {
  return (size + 7u) & ~7u;
}

void* morva_arena_alloc(void* ctx, uint32_t size) {
  auto* a = static_cast<tree_arena*>(ctx);
  if (a->fail_after != 0 && --a->fail_after == 0) return nullptr;
  if (size == 0) size = 8;
  uint32_t rounded = morva_round_size(size);
  void* p = nullptr;
  if (rounded <= kSmallMax) {
    uint32_t& head = a->free_small[rounded / 8];
    if (head != 0) {
      p = reinterpret_cast<void*>(static_cast<uintptr_t>(head));
      std::memcpy(&head, p, sizeof head);
    }
  } else {
    // Large blocks carry their size in the word after the link while they are free.
    uint32_t* prev = &a->free_large;
    for (uint32_t at = a->free_large; at != 0;) {
      auto* words = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(at));
      if (words[1] == rounded) {
        *prev = words[0];
        p = words;
        break;
      }
      prev = &words[0];
      at = words[0];
    }
  }
  if (p == nullptr) {
    if (a->used + rounded > a->size) return nullptr;
    p = a->base + a->used;
    a->used += rounded;
  }
  a->live += rounded;
  if (a->live > a->peak_live) a->peak_live = a->live;
  return p;
}

void morva_arena_free(void* ctx, void* ptr, uint32_t size) {
  auto* a = static_cast<tree_arena*>(ctx);
  if (ptr == nullptr) return;
  if (size == 0) size = 8;
  uint32_t rounded = morva_round_size(size);
  auto link = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ptr));
  auto* words = static_cast<uint32_t*>(ptr);
  if (rounded <= kSmallMax) {
    words[0] = a->free_small[rounded / 8];
    a->free_small[rounded / 8] = link;
  } else {
    words[0] = a->free_large;
    words[1] = rounded;
    a->free_large = link;
  }
  a->live -= rounded;
}

// An unnamed file of `size` bytes in `dir` (gone with its last mapping), or -1 with errno.
// Sparse: the filesystem gives it pages as the arena touches them.
int morva_open_backing(const char* dir, uint64_t size) {
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool morva_map_anywhere(uint64_t size, uintptr_t preferred, int fd, uint8_t** base) {
  if (morva_fits(preferred, size) && morva_map_at(preferred, size, fd, base)) return true;
  for (const window& w : kWindows) {
    for (uintptr_t at = w.lo; at + size <= w.hi; at += kStep) {
      if (morva_map_at(at, size, fd, base)) return true;
    }
  }
  return false;
}

}  // namespace

bool tree_arena_open(tree_arena* arena, uint64_t size, uintptr_t preferred,
                     const char* file_dir) {
  *arena = tree_arena{};
  size = (size + 0xFFFF) & ~uint64_t{0xFFFF};
  int fd = -1;
  if (file_dir != nullptr && (fd = morva_open_backing(file_dir, size)) < 0) return false;
  uint8_t* base = nullptr;
  bool mapped = morva_map_anywhere(size, preferred, fd, &base);
  int saved = errno;
  if (fd >= 0) ::close(fd);  // the mapping keeps the file
  if (!mapped) {
    errno = saved;
    return false;
  }
  arena->base = base;
  arena->size = size;
  arena->used = 8;  // keep offset 0 unused so that no block has the link of the arena's base
  return true;
}

void tree_arena_close(tree_arena* arena) {
  if (arena->base != nullptr) munmap(arena->base, arena->size);
  *arena = tree_arena{};
}

tree_alloc tree_arena_allocator(tree_arena* arena) {
  return tree_alloc{arena, morva_arena_alloc, morva_arena_free};
}

}  // namespace morva
