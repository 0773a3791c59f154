// The process's lock state and a thread's holds, and the read acquisition and release as inline
// functions over them.  A reader brackets every lookup, often twice (its own hold and the table
// lookup's nested one), and lookups run back to back: every instruction the bracket adds between
// two lookups narrows how far the processor overlaps one lookup's cache misses with the next's.
// So the common cases run here, inline in the caller: a nested hold, and the outermost hold of a
// thread whose slot is claimed when no writer is present.  Everything else (a first hold, a
// writer present, a handle of another attachment, the event log on, a refusal) goes to the
// out-of-line calls of rwlock.h, which do exactly what these would plus the rest.
#pragma once

#include <morva/morva.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/lock/lock_counts.h"
#include "platform/lock/process_identity.h"
#include "platform/lock/rwlock.h"

// One per process; trivially destructible so that threads ending after static destruction began
// still find it.
struct tsp_rwlock {
  std::atomic<uint32_t> tag;
  // New whenever the handle is attached or detached (kGenerationStep), with kAttached set exactly
  // while it is attached and kLogging while the event log is on: one load tells the inline paths
  // whether a thread's holds are current and whether they may serve it.
  std::atomic<uint32_t> generation;
  morva_shm_handle shm;
  morva_lock_block* block;
  uint32_t slot_count;  // slots this process may use: the segment's count, within the mapping
  bool owner;           // `shm` is the owner's writable mapping made by tsp_lock_create_owner
  std::atomic<bool> fast;  // this process publishes holds with plain stores
  std::atomic<tsp_acquire_hook> hook;
  std::atomic<void*> hook_arg;
  std::atomic<bool> full_logged;  // the full slot table has been logged for this attachment
  // The writer word and epoch (high and low half) last found left by a dead writer: while both
  // stay so, no writer has come since, and an acquisition is refused without waiting again.
  std::atomic<uint64_t> dead_writer;
};

namespace morva::platform::lock {

constexpr uint32_t kLockTag = 0x52574C4Bu;  // "RWLK"

constexpr uint32_t kAttached = 1;
constexpr uint32_t kLogging = 2;
constexpr uint32_t kGenerationStep = 4;

// The attachment a generation word names, without the event log's bit: what a thread's holds
// keep.
constexpr uint32_t attachment_of(uint32_t g) {
  return g & ~kLogging;
}
constexpr uint32_t attached_generation(uint32_t g) {
  return ((g & ~(kAttached | kLogging)) + kGenerationStep) | kAttached | (g & kLogging);
}
constexpr uint32_t detached_generation(uint32_t g) {
  return ((g & ~(kAttached | kLogging)) + kGenerationStep) | (g & kLogging);
}

// This thread's holds of the_lock, valid while `generation` is the lock's attachment.  Trivially
// destructible and constant-initialised, so that every acquisition reaches it with a plain load
// from the thread pointer; the slot goes back when the thread ends (see rwlock.cc).
struct ThreadHolds {
  uint32_t generation;
  uint32_t depth;
  int slot;      // this thread's reader slot, -1 until its first outermost read
  bool counted;  // the outermost hold raised the slot count
  bool writing;
};

extern tsp_rwlock the_lock;
extern constinit thread_local ThreadHolds holds __attribute__((tls_model("initial-exec")));
// The generation word changed by `next` in one step, so that the event log's bit, which
// another thread may switch meanwhile, is never lost.
inline void update_generation(uint32_t (*next)(uint32_t)) {
  uint32_t g = the_lock.generation.load();
  while (!the_lock.generation.compare_exchange_weak(g, next(g))) {
  }
}

inline void run_hook(tsp_rwlock* lock) {
  tsp_acquire_hook hook = lock->hook.load(std::memory_order_acquire);
  if (hook != nullptr) (void)hook(lock, lock->hook_arg.load(std::memory_order_acquire));
}

inline void publish_hold(tsp_rwlock* lock, morva_lock_slot* s, uint32_t value) {
  if (lock->fast.load(std::memory_order_relaxed)) {
    // The writer's membarrier orders this store before its look at the slot.
    __atomic_store_n(&s->readers, value, __ATOMIC_RELAXED);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
  } else {
    __atomic_store_n(&s->readers, value, __ATOMIC_SEQ_CST);
  }
}

// The end of an outermost hold: the slot says 0 again.  Result: what the slot said before.
//
// A load and a plain store, not an exchange: a locked instruction here would wait for every
// read of the hold and keep the next lookup's reads from starting early.  The fence keeps the
// hold's reads before the load, so a load that finds the hold not evicted ran after all of them
// and before the writer's eviction, which comes before anything the writer then writes; an
// eviction landing between the load and the store is overwritten with 0, which is what the
// slot should say once the hold is over.  A writer that looks at the slot before the store is
// seen waits for it, at most one poll interval when the wake-up (tsp_lock_left_slot) misses it.
inline uint32_t clear_slot(morva_lock_slot* s) {
  std::atomic_thread_fence(std::memory_order_acquire);
  const uint32_t was = __atomic_load_n(&s->readers, __ATOMIC_RELAXED);
  __atomic_store_n(&s->readers, 0, __ATOMIC_RELEASE);
  return was;
}

// Whether a cleared slot needs the out-of-line end: a writer to wake, or an eviction to report.
inline bool slot_left_quietly(const morva_lock_block* block, uint32_t was) {
  return __atomic_load_n(&block->writer, __ATOMIC_RELAXED) == 0 && was != MORVA_LOCK_READER_EVICTED;
}

// The outermost hold of a thread whose slot is claimed, when no writer is present: the first
// try of the out-of-line acquisition.  False leaves the slot as the out-of-line call expects it.
inline bool try_reenter(tsp_rwlock* lock, ThreadHolds& h) {
  if (h.slot < 0) [[unlikely]]
    return false;
  morva_lock_slot* s = &lock->block->slots[h.slot];
  publish_hold(lock, s, 1);
  if (__atomic_load_n(&lock->block->writer, __ATOMIC_ACQUIRE) != 0) [[unlikely]]
    return false;
  h.counted = true;
  return true;
}

// A thread's generation and depth, read together: the inline forms decide on one load of the
// lock's generation word and one of these.
struct GenerationAndDepth {
  uint32_t generation;
  uint32_t depth;
};
static_assert(offsetof(ThreadHolds, depth) == sizeof(uint32_t));

inline GenerationAndDepth generation_and_depth(const ThreadHolds& h) {
  GenerationAndDepth pair;
  std::memcpy(&pair, &h, sizeof pair);
  return pair;
}

// Whether the inline forms may serve the thread: its holds are of the current attachment and the
// lock's event log is off (a logged operation takes the out-of-line call, which logs it).  The
// generation word carries both, and a thread's copy never has the log's bit, so they match only
// then.
inline bool inline_serves(morva_lock_handle lock, const GenerationAndDepth& mine) {
  if (lock != &the_lock) [[unlikely]]
    return false;
  const uint32_t g = the_lock.generation.load(std::memory_order_acquire);
  return mine.generation == g && (g & kAttached) != 0;
}

}  // namespace morva::platform::lock

// The end of an outermost release that found a writer waiting or the hold evicted (errno
// ECANCELED and 0 for an evicted one).
extern "C" int tsp_lock_left_slot(morva_lock_handle lock, uint32_t was);

// tsp_lock_acquire_rdlock and tsp_lock_release_rdlock, inline: the same answers, errno, counts
// and log.  Lookups run back to back with one or two brackets each, and what runs between two
// lookups' reads of the tree narrows how far the processor overlaps them, so the common cases
// read few words and make no call but the hook's: anything unusual (first hold of a thread, a
// writer present, another attachment, the event log on, a refusal) goes out of line before
// anything is changed, and the out-of-line call does the whole operation.
inline int tsp_lock_acquire_rdlock_fast(morva_lock_handle lock) {
  using namespace morva::platform::lock;
  ThreadHolds& h = holds;
  const GenerationAndDepth mine = generation_and_depth(h);
  if (!inline_serves(lock, mine) || (mine.depth == 0 && (h.writing || !try_reenter(lock, h))))
      [[unlikely]] {
    return tsp_lock_acquire_rdlock(lock);
  }
  morva::platform::count_listed(morva::platform::hot_count::lock_read_acquire);
  h.depth = mine.depth + 1;
  run_hook(lock);
  return 1;
}

inline int tsp_lock_release_rdlock_fast(morva_lock_handle lock) {
  using namespace morva::platform::lock;
  ThreadHolds& h = holds;
  const GenerationAndDepth mine = generation_and_depth(h);
  if (!inline_serves(lock, mine) || mine.depth == 0) [[unlikely]]
    return tsp_lock_release_rdlock(lock);
  morva::platform::count_listed(morva::platform::hot_count::lock_read_release);
  h.depth = mine.depth - 1;
  if (mine.depth > 1 || !h.counted) return 1;
  h.counted = false;
  const uint32_t was = clear_slot(&lock->block->slots[h.slot]);
  if (!slot_left_quietly(lock->block, was)) [[unlikely]]
    return tsp_lock_left_slot(lock, was);
  return 1;
}
