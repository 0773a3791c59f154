// The server's counters in shared memory: the record the PIB root links, the segments' sizes and
// what the writer sees around its write lock.  Each word is stored whole, so a reader holding the
// reader lock sees it either before or after an update.
#include <time.h>

#include <cstring>

#include "platform/shm/segment_settings.h"
#include "platform/shm/shm.h"
#include "store/platform_owner.h"
#include "store/store.h"

namespace morva::store {
namespace {

// An acquisition slower than this waited for readers to leave.
constexpr uint64_t kWaitedNs = 10'000;

// The monotonic clock does not jump when the wall clock is set, so the difference of two readings
// is a true duration. Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give
// 2,000,000,005.
uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

void store_word(uint64_t* word, uint64_t value) {
  __atomic_store_n(word, value, __ATOMIC_RELAXED);
}

// The old value is read plainly and then replaced, with no compare-and-swap, so two callers must
// not raise the same word at once.
void raise_to(uint64_t* word, uint64_t value) {
  if (value > *word) store_word(word, value);
}

morva_segment_counters segment_counters(const char* name, morva_shm_handle handle,
                                        const SegmentAllocator::Stats& stats) {
  morva_segment_counters c{};
  // A segment that is not mapped reports zero in each field.
  if (handle == nullptr) return c;
  const auto base = reinterpret_cast<uintptr_t>(morva_shm_base(handle));
  c.mapped = owner::segment_end(handle) - base;
  platform::shm_window window{};
  // The main window is a setting; the others are fixed.
  if (std::strcmp(name, MORVA_SHM_MAIN_NAME) == 0) {
    c.capacity = platform::main_window_size();
  } else {
    // A name with no fixed window falls back on the mapped size, so capacity then equals mapped.
    c.capacity = platform::shm_window_of(name, &window) ? window.size : c.mapped;
  }
  c.in_use = stats.bytes_in_use;
  return c;
}

}  // namespace

morva_server_counters* Store::server_counters() {
  morva_pib_root* root = pib_root();
  if (root == nullptr) return nullptr;
  if (root->counters != 0) return morva_link_to<morva_server_counters>(root->counters);
  WriteGuard guard(*this);
  if (!guard.held()) return nullptr;
  auto* counters =
      static_cast<morva_server_counters*>(alloc_pib_segment(sizeof(morva_server_counters)));
  // The link is set only after the allocation succeeded. After a failure it stays 0, and the next
  // call tries again.
  if (counters != nullptr) root->counters = morva_ptr_link(counters);
  return counters;
}

void Store::publish_segment_counters() {
  morva_pib_root* root = pib_root();
  if (root == nullptr || root->counters == 0) return;
  auto* counters = morva_link_to<morva_server_counters>(root->counters);
  const morva_segment_counters segments[MORVA_SEGMENTS] = {
      segment_counters(MORVA_SHM_MAIN_NAME, main_, main_alloc_.stats()),
      segment_counters(MORVA_SHM_NOTIFY_NAME, notify_, {}),
      segment_counters(MORVA_SHM_PIB_NAME, pib_, pib_alloc_.stats()),
  };
  // The figures were gathered into a local array first, so these stores follow each other closely.
  // Still, a reader without the lock may pair a new mapped with an old in_use.
  for (int i = 0; i < MORVA_SEGMENTS; ++i) {
    store_word(&counters->segments[i].mapped, segments[i].mapped);
    store_word(&counters->segments[i].capacity, segments[i].capacity);
    store_word(&counters->segments[i].in_use, segments[i].in_use);
  }
}

uint64_t Store::write_lock_clock() {
  return now_ns();
}

void Store::note_write_acquired(uint64_t asked_ns) {
  // Saved even when no counters are linked yet, because note_write_released() measures the hold
  // from it and the record may be linked in the meantime.
  write_acquired_ns_ = now_ns();
  morva_pib_root* root = pib_root();
  if (root == nullptr || root->counters == 0) return;
  auto* counters = morva_link_to<morva_server_counters>(root->counters);
  const uint64_t waited = write_acquired_ns_ - asked_ns;
  store_word(&counters->write_holds, counters->write_holds + 1);
  // Asked at 1,000 and acquired at 13,000 is a wait of 12,000 ns: it counts as a hold and a wait,
  // and may raise the maximum. A wait of 9,999 ns counts as a hold only.
  if (waited >= kWaitedNs) {
    store_word(&counters->write_waits, counters->write_waits + 1);
    raise_to(&counters->write_wait_ns_max, waited);
  }
}

void Store::note_write_released() {
  morva_pib_root* root = pib_root();
  if (root == nullptr || root->counters == 0) return;
  auto* counters = morva_link_to<morva_server_counters>(root->counters);
  raise_to(&counters->write_hold_ns_max, now_ns() - write_acquired_ns_);
}

void Store::count_client_route(const morva_nib* nib, int change) {
  auto* pib = nib ? morva_link_to<morva_pib>(nib->pib) : nullptr;
  if (pib == nullptr) return;
  uint32_t* routes = &pib->counters.routes;
  if (change < 0 && *routes == 0) return;
  // A change of -1 becomes 4,294,967,295, and the unsigned sum wraps to the right result: 5
  // becomes 4. The check above keeps a count of 0 from wrapping to the largest value.
  __atomic_store_n(routes, *routes + uint32_t(change), __ATOMIC_RELAXED);
}

}  // namespace morva::store
