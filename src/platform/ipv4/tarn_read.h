// The IPv4 RIB stand-in's reader lock, its common cases inline.  Every load-share and reverse-
// path lookup takes it around its IPv6 reads, so a read hold writes only the thread's own word:
// no locked instruction and no line that other threads write.  A writer, which is rare, pays for
// the ordering instead: it raises its flag, makes every thread of the process pass a full barrier
// (membarrier's private expedited command), and then waits for each reader's word to drop.
// Where the barrier is not available a reader orders its store with a full fence.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/lock/lock_counts.h"
#include "platform/testing/thread_counts.h"

namespace morva::platform::tarn {

// One reading thread: its word, on a line of its own, and how deep it holds.
struct alignas(64) Reader {
  std::atomic<uint32_t> reading;
  uint32_t depth;
  bool listed;
  Reader* next;
  Reader* prev;
};

extern constinit thread_local Reader reader __attribute__((tls_model("initial-exec")));
extern std::atomic<uint32_t> writing;    // a writer is in, or waits for the readers to leave
extern std::atomic<bool> readers_fence;  // readers order their word with a full fence

// Out of line: a thread's first hold (it is listed for the writers), and a hold that meets a
// writer.
void enter_slowly(Reader& r);

// A read hold, nested or not; no count and no log.
inline void enter(Reader& r) {
  if (r.depth++ > 0) return;
  if (r.listed && !readers_fence.load(std::memory_order_relaxed)) [[likely]] {
    r.reading.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the writer's barrier orders it
    if (writing.load(std::memory_order_acquire) == 0) [[likely]]
      return;
  }
  enter_slowly(r);
}

// The end of a hold; false when the thread holds none.
inline bool leave(Reader& r) {
  if (r.depth == 0) return false;
  if (--r.depth == 0) r.reading.store(0, std::memory_order_release);
  return true;
}

}  // namespace morva::platform::tarn

// tarn_acquire_rdlock and tarn_release_rdlock, inline: the same answers, counts and log.
inline int tarn_acquire_rdlock_fast() {
  using namespace morva::platform;
  count_hot(hot_count::tarn_read_acquire);
  lock::log_lock_event('T');
  tarn::enter(tarn::reader);
  return 1;
}

inline int tarn_release_rdlock_fast() {
  using namespace morva::platform;
  count_hot(hot_count::tarn_read_release);
  lock::log_lock_event('t');
  return tarn::leave(tarn::reader) ? 1 : 0;
}
