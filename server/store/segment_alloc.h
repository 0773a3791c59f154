// Record allocator over one fixed-address segment.  Records are 8-byte aligned and addressed by
// 32-bit links; freed records go on per-size free lists threaded through their first word, so
// the allocator needs no memory of its own beyond the list heads.  When the bump region runs
// out, the owner's grow callback extends the mapping in place inside the segment's window.
// While a reader the writer evicted may still be reading, freed blocks wait in a quarantine
// instead (see hold_freed_blocks).
//
// REQUIRES: the caller holds the RIB's write lock for every alloc and free (readers in other
// processes may follow links into the segment at any time they hold the read lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace morva::store {

class SegmentAllocator {
 public:
  // Extends the segment so that its mapping ends at or beyond `needed_end`; writes the new end
  // into *new_end.  False when the window cannot hold it.
  using GrowFn = bool (*)(void* ctx, uintptr_t needed_end, uintptr_t* new_end);

  struct Stats {
    uint64_t blocks_in_use = 0;
    uint64_t bytes_in_use = 0;  // rounded sizes
    uint64_t grow_count = 0;
    uintptr_t mapped_end = 0;
  };

  static constexpr uint32_t kAlign = 8;
  static constexpr uint32_t kMaxClassSize = 2048;  // larger blocks are kept by exact size

  // Manages [begin, end) of a mapped segment; `grow` may be null for a segment that never grows.
  void init(uintptr_t begin, uintptr_t end, GrowFn grow, void* grow_ctx);
  void reset();

  // A zeroed block of at least `bytes` (nonzero), or null when the segment is full.
  void* alloc(uint32_t bytes);
  // Gives back a block from alloc; `bytes` is the size asked for when it was allocated.
  void free(void* block, uint32_t bytes);

  // Whether freed blocks must stay untouched for now: while a reader the writer evicted may still
  // follow links into them, a block reused (or poisoned) under it would be read as another
  // record, or send it through a garbage link.  Asked at the start of every write hold with the
  // time then; the quarantine lasts while `evicted_reader` holds, at most `bound_ms` from its
  // start (a reader stopped for good must not keep the room for ever), and its blocks go back
  // to the free lists when it ends.
  void hold_freed_blocks(bool evicted_reader, uint64_t now_ms, uint64_t bound_ms);
  uint64_t quarantined_blocks() const { return limbo_.size(); }
  // The most freed room a quarantine keeps: a client that churns routes while a reader is out
  // would otherwise grow the segment towards its window; past it the evicted readers are on
  // their own, as past the time bound.
  static constexpr uint64_t kQuarantineCapBytes = uint64_t{64} << 20;
  void set_quarantine_cap(uint64_t bytes) { quarantine_cap_bytes_ = bytes; }

  // True when the block of `bytes` at `block` lies in the managed range and is 8-aligned.
  bool owns(const void* block, uint32_t bytes) const;

  const Stats& stats() const { return stats_; }

  static uint32_t rounded(uint32_t bytes) {
    return bytes <= kAlign ? kAlign : (bytes + kAlign - 1) & ~(kAlign - 1);
  }

 private:
  static constexpr uint32_t kClasses = kMaxClassSize / kAlign;

  void* carve(uint32_t size);
  void give_back(void* block, uint32_t size);
  void end_quarantine();

  struct Quarantined {
    uint32_t link;
    uint32_t size;  // rounded
  };
  bool grow_to(uintptr_t needed_end);

  uintptr_t begin_ = 0;
  uintptr_t next_ = 0;  // bump pointer
  uintptr_t end_ = 0;   // end of the current mapping
  GrowFn grow_ = nullptr;
  void* grow_ctx_ = nullptr;
  uint32_t free_heads_[kClasses] = {};  // links of the first free block of each size class
  std::multimap<uint32_t, uint32_t> large_free_;  // rounded size -> link
  Stats stats_;
  // Freed while an evicted reader may still read them; in the order freed.
  std::vector<Quarantined> limbo_;
  uint64_t limbo_bytes_ = 0;
  uint64_t quarantine_cap_bytes_ = kQuarantineCapBytes;
  enum class Hold { none, holding, expired } hold_ = Hold::none;
  uint64_t hold_since_ms_ = 0;
};

}  // namespace morva::store
