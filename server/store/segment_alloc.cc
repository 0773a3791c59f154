/*
 * Hands out zeroed blocks from one mapped range, reusing a freed block of the same rounded size
 * before advancing the bump pointer and growing the mapping if needed. init must come before
 * alloc, which otherwise finds no range and returns null. Freed blocks go through give_back to
 * their free list, or wait in limbo_ while hold_ is holding. hold_freed_blocks starts and ends
 * that wait, and free ends it early when the cap would be exceeded.
 */
#include "store/segment_alloc.h"

#include <morva/layout.h>

#include <cstring>

namespace morva::store {
namespace {

// Freed blocks are filled with this so that a reader following a stale link sees garbage at
// once instead of a plausible old record.
constexpr uint8_t kPoison = 0xDB;

uint32_t next_free_of(const void* block) {
  uint32_t link;
  std::memcpy(&link, block, sizeof link);
  return link;
}

void set_next_free(void* block, uint32_t link) {
  std::memcpy(block, &link, sizeof link);
}

}  // namespace

void SegmentAllocator::init(uintptr_t begin, uintptr_t end, GrowFn grow, void* grow_ctx) {
  reset();
  // Rounds up to the next multiple of 8, so 0x1004 becomes 0x1008; every block then stays aligned
  // because sizes are multiples of 8 too.
  begin_ = (begin + kAlign - 1) & ~uintptr_t{kAlign - 1};
  next_ = begin_;
  end_ = end;
  grow_ = grow;
  grow_ctx_ = grow_ctx;
  stats_.mapped_end = end;
}

// Touches no segment memory, as Store::destroy calls it after removing the segments. The
// quarantine cap keeps its value.
void SegmentAllocator::reset() {
  begin_ = next_ = end_ = 0;
  grow_ = nullptr;
  grow_ctx_ = nullptr;
  std::memset(free_heads_, 0, sizeof free_heads_);
  large_free_.clear();
  stats_ = {};
  limbo_.clear();
  limbo_bytes_ = 0;
  hold_ = Hold::none;
  hold_since_ms_ = 0;
}

bool SegmentAllocator::grow_to(uintptr_t needed_end) {
  if (grow_ == nullptr) return false;
  uintptr_t new_end = 0;
  if (!grow_(grow_ctx_, needed_end, &new_end) || new_end < needed_end) return false;
  end_ = new_end;
  stats_.mapped_end = new_end;
  ++stats_.grow_count;
  return true;
}

void* SegmentAllocator::carve(uint32_t size) {
  if (next_ == 0) return nullptr;
  // Comparing the room left avoids overflow in the sum. A refused growth leaves next_ in place, so
  // a smaller request may still fit.
  if (end_ - next_ < size && !grow_to(next_ + size)) return nullptr;
  void* block = reinterpret_cast<void*>(next_);
  next_ += size;
  return block;
}

void* SegmentAllocator::alloc(uint32_t bytes) {
  // Rounding up a size this close to UINT32_MAX would wrap around.
  if (bytes == 0 || bytes > UINT32_MAX - kAlign) return nullptr;
  const uint32_t size = rounded(bytes);
  void* block = nullptr;
  if (size <= kMaxClassSize) {
    // A request for 20 bytes rounds to 24 and uses head 2; 2048 uses head 255, the last.
    uint32_t& head = free_heads_[size / kAlign - 1];
    if (head != 0) {
      block = morva_link_ptr(head);
      head = next_free_of(block);
    }
  } else if (auto it = large_free_.find(size); it != large_free_.end()) {
    block = morva_link_ptr(it->second);
    large_free_.erase(it);
  }
  if (block == nullptr) block = carve(size);
  if (block == nullptr) return nullptr;
  // Reused blocks still hold poison and perhaps a free-list link.
  std::memset(block, 0, size);
  ++stats_.blocks_in_use;
  stats_.bytes_in_use += size;
  return block;
}

void SegmentAllocator::give_back(void* block, uint32_t size) {
  // Poison goes in first, or it would wipe out the link stored in the first word.
  std::memset(block, kPoison, size);
  const uint32_t link = morva_ptr_link(block);
  if (size <= kMaxClassSize) {
    uint32_t& head = free_heads_[size / kAlign - 1];
    set_next_free(block, head);
    head = link;
  } else {
    large_free_.emplace(size, link);
  }
}

void SegmentAllocator::free(void* block, uint32_t bytes) {
  if (block == nullptr) return;
  const uint32_t size = rounded(bytes);
  // Kept whole, not poisoned: an evicted reader in the middle of it reads the old record.
  if (hold_ == Hold::holding && limbo_bytes_ + size > quarantine_cap_bytes_) {
    hold_ = Hold::expired;
    end_quarantine();
  }
  if (hold_ == Hold::holding) {
    limbo_.push_back({morva_ptr_link(block), size});
    limbo_bytes_ += size;
  } else {
    give_back(block, size);
  }
  // Quarantined blocks stop counting as in use at once, so end_quarantine leaves the statistics
  // alone.
  --stats_.blocks_in_use;
  stats_.bytes_in_use -= size;
}

void SegmentAllocator::end_quarantine() {
  for (const Quarantined& q : limbo_) give_back(morva_link_ptr(q.link), q.size);
  limbo_.clear();
  limbo_bytes_ = 0;
}

void SegmentAllocator::hold_freed_blocks(bool evicted_reader, uint64_t now_ms, uint64_t bound_ms) {
  if (!evicted_reader) {
    hold_ = Hold::none;
  } else if (hold_ == Hold::none) {
    hold_ = Hold::holding;
    // The clock is not restarted by later calls while holding. With a start of 5000 and a bound of
    // 1000, a call at 5999 keeps the blocks and one at 6000 releases them.
    hold_since_ms_ = now_ms;
  } else if (hold_ == Hold::holding && now_ms - hold_since_ms_ >= bound_ms) {
    // Past the bound the evicted readers are on their own until none is left.
    hold_ = Hold::expired;
  }
  if (hold_ != Hold::holding) end_quarantine();
}

bool SegmentAllocator::owns(const void* block, uint32_t bytes) const {
  const auto at = reinterpret_cast<uintptr_t>(block);
  // The range ends at the bump pointer, not the mapping's end. Checking at <= next_ first keeps
  // the subtraction from wrapping.
  return at >= begin_ && at % kAlign == 0 && at <= next_ && next_ - at >= rounded(bytes);
}

}  // namespace morva::store
