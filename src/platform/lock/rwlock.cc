// The reader-writer lock over the lock segment.
//
// Readers and the writer meet through two words: a reader raises its thread's slot count, then
// looks at `writer`; the writer sets `writer`, then looks at every slot count.  Both steps are
// sequentially consistent, so at least one side sees the other: either the reader backs off or
// the writer waits for it.  Each reading thread has a slot (a cache line) of its own, so readers
// of one process do not bounce a line between their cores.  A thread's nested holds are counted
// thread-locally and touch no shared word, so they never block, whatever a writer does meanwhile.
#include "platform/lock/rwlock.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

#include "platform/lock/lock_counts.h"
#include "platform/lock/process_identity.h"
#include "platform/shm/shm.h"
#include "platform/testing/platform_test.h"

using namespace morva::platform::lock;

// One per process; trivially destructible so that threads ending after static destruction began
// still find it.
struct tsp_rwlock {
  std::atomic<uint32_t> tag;
  std::atomic<uint32_t> generation;  // bumped whenever the handle is attached anew
  morva_shm_handle shm;
  morva_lock_block* block;
  bool owner;  // `shm` is the owner's writable mapping made by tsp_lock_create_owner
  std::atomic<tsp_acquire_hook> hook;
  std::atomic<void*> hook_arg;
};

namespace {

constexpr uint32_t kLockTag = 0x52574C4Bu;  // "RWLK"
constexpr uint32_t kReclaiming = 0xFFFFFFFFu;
constexpr long kWriterPollUs = 2000;  // how often a waiting writer looks at a silent slot
constexpr long kReaderPollUs = 20000;

tsp_rwlock the_lock;
std::mutex create_lock;

uint32_t load(const uint32_t* word) {
  return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}
void store(uint32_t* word, uint32_t v) {
  __atomic_store_n(word, v, __ATOMIC_SEQ_CST);
}

// Frees the slot if it still names `pid`: the caller's own slot, every slot of this process at
// detach, or a dead process's slot.  Only one freer wins a slot, and a claimer only ever takes a
// slot whose pid is 0.
bool free_slot(morva_lock_slot& s, uint32_t pid) {
  if (!__atomic_compare_exchange_n(&s.pid, &pid, kReclaiming, false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST)) {
    return false;
  }
  store(&s.readers, 0);
  store(&s.start_lo, 0);
  store(&s.start_hi, 0);
  store(&s.pid, 0);
  futex_wake_all(&s.readers);
  return true;
}

// This thread's holds of the_lock, valid while `generation` matches the lock's.  Trivially
// destructible and constant-initialised, so that every acquisition reaches it with a plain load
// from the thread pointer; the slot goes back when the thread ends through SlotReturner.
struct ThreadHolds {
  uint32_t generation;
  uint32_t depth;
  int slot;      // this thread's reader slot, -1 until its first outermost read
  bool counted;  // the outermost hold raised the slot count
  bool writing;
};
constinit thread_local ThreadHolds holds
    __attribute__((tls_model("initial-exec"))) = {0, 0, -1, false, false};

// Constructed when a thread claims its slot; gives the slot back when the thread ends, so slots
// follow live threads.
struct SlotReturner {
  ~SlotReturner() {
    const ThreadHolds& h = holds;
    if (h.slot < 0 || the_lock.tag.load() != kLockTag ||
        the_lock.generation.load() != h.generation) {
      return;
    }
    free_slot(the_lock.block->slots[h.slot], static_cast<uint32_t>(self_pid()));
  }
};
thread_local SlotReturner slot_returner;

ThreadHolds& holds_of(tsp_rwlock* lock) {
  ThreadHolds& h = holds;
  const uint32_t g = lock->generation.load(std::memory_order_relaxed);
  if (h.generation != g) [[unlikely]]
    h = ThreadHolds{g, 0, -1, false, false};
  return h;
}

bool valid(morva_lock_handle lock) {
  if (lock != &the_lock || lock->tag.load(std::memory_order_acquire) != kLockTag) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// A start time of 0 marks a slot being claimed, so a known start of 0 is stored as 1.
uint64_t slot_start_of_self() {
  const uint64_t start = self_start();
  return start == 0 ? 1 : start;
}

uint64_t slot_start(const morva_lock_slot& s) {
  return (uint64_t{load(&s.start_hi)} << 32) | load(&s.start_lo);
}

// Drops the slot's hold when its process is gone or its pid now names another process.
bool reclaim_if_dead(morva_lock_slot& s) {
  uint32_t pid = load(&s.pid);
  if (pid == 0 || pid == kReclaiming) return false;
  const uint64_t start = slot_start(s);
  if (start == 0) return false;  // being claimed right now
  const process_state st = process_state_of(static_cast<pid_t>(pid));
  if (st.exists && (st.start == 0 || start == 1 || st.start == start)) return false;
  if (!free_slot(s, pid)) return false;
  count_reclaim();
  return true;
}

void raise_slot_limit(morva_lock_block* block, uint32_t limit) {
  uint32_t seen = load(&block->slot_limit);
  while (seen < limit && !__atomic_compare_exchange_n(&block->slot_limit, &seen, limit, false,
                                                      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
}

int claim_free_slot(morva_lock_block* block, uint32_t me, uint64_t start) {
  for (uint32_t i = 0; i < MORVA_LOCK_SLOTS; ++i) {
    morva_lock_slot& s = block->slots[i];
    uint32_t expected = 0;
    if (load(&s.pid) != 0) continue;
    if (!__atomic_compare_exchange_n(&s.pid, &expected, me, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)) {
      continue;
    }
    store(&s.readers, 0);
    store(&s.start_hi, static_cast<uint32_t>(start >> 32));
    store(&s.start_lo, static_cast<uint32_t>(start));
    // Raised before the slot's first count, so a writer that could miss the count sees the
    // limit (both sequentially consistent, the writer's `writer` store comes first).
    raise_slot_limit(block, i + 1);
    return static_cast<int>(i);
  }
  return -1;
}

// The calling thread's slot; claimed on first use, after reclaiming dead ones when none is free.
morva_lock_slot* own_slot(tsp_rwlock* lock, ThreadHolds& h) {
  if (h.slot >= 0) return &lock->block->slots[h.slot];
  const uint32_t me = static_cast<uint32_t>(self_pid());
  const uint64_t start = slot_start_of_self();
  int slot = claim_free_slot(lock->block, me, start);
  if (slot < 0) {
    for (morva_lock_slot& s : lock->block->slots) reclaim_if_dead(s);
    slot = claim_free_slot(lock->block, me, start);
  }
  if (slot < 0) {
    errno = EAGAIN;
    return nullptr;
  }
  h.slot = slot;
  (void)&slot_returner;  // first use in this thread: arms the return at its end
  return &lock->block->slots[slot];
}

// Every slot of this process, at detach: the threads that own them find a new generation.
void free_slots_of_self(morva_lock_block* block) {
  const uint32_t me = static_cast<uint32_t>(self_pid());
  const uint32_t limit = load(&block->slot_limit);
  for (uint32_t i = 0; i < limit && i < MORVA_LOCK_SLOTS; ++i) {
    if (load(&block->slots[i].pid) == me) free_slot(block->slots[i], me);
  }
}

// Sleeps while `writer` still names w (or until the poll interval runs out), counted in
// `waiting` so that the writer's release wakes this thread.
void sleep_while_writer_is(morva_lock_block* block, uint32_t w) {
  __atomic_add_fetch(&block->waiting, 1, __ATOMIC_SEQ_CST);
  if (load(&block->writer) == w) futex_wait(&block->writer, w, kReaderPollUs);
  __atomic_sub_fetch(&block->waiting, 1, __ATOMIC_SEQ_CST);
}

void wait_for_no_writer(morva_lock_block* block) {
  for (uint32_t w = load(&block->writer); w != 0; w = load(&block->writer)) {
    sleep_while_writer_is(block, w);
  }
}

// Raises the slot count while no writer is present; backs off and waits while one is.
void enter_as_reader(morva_lock_block* block, morva_lock_slot* s) {
  for (;;) {
    __atomic_store_n(&s->readers, 1, __ATOMIC_SEQ_CST);
    if (load(&block->writer) == 0) return;
    store(&s->readers, 0);
    futex_wake_all(&s->readers);
    wait_for_no_writer(block);
  }
}

void leave_as_reader(morva_lock_block* block, morva_lock_slot* s) {
  store(&s->readers, 0);
  if (load(&block->writer) != 0) futex_wake_all(&s->readers);
}

// A thread's first hold: its slot (claimed on first use) counts it as a reader.  Out of line, so
// the nested holds that most acquisitions are stay a few instructions.
__attribute__((noinline)) bool take_outermost_hold(tsp_rwlock* lock, ThreadHolds& h) {
  morva_lock_slot* s = own_slot(lock, h);
  if (s == nullptr) return false;
  enter_as_reader(lock->block, s);
  h.counted = true;
  return true;
}

void run_hook(tsp_rwlock* lock) {
  tsp_acquire_hook hook = lock->hook.load(std::memory_order_acquire);
  if (hook != nullptr) (void)hook(lock, lock->hook_arg.load(std::memory_order_acquire));
}

// Takes `writer` from 0, or from a writer process that no longer exists.
void take_writer_word(morva_lock_block* block, uint32_t me) {
  for (;;) {
    uint32_t w = 0;
    if (__atomic_compare_exchange_n(&block->writer, &w, me, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      return;
    }
    if (w != me && !process_state_of(static_cast<pid_t>(w)).exists) {
      __atomic_compare_exchange_n(&block->writer, &w, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
      continue;
    }
    sleep_while_writer_is(block, w);
  }
}

void wait_for_readers_to_leave(morva_lock_block* block) {
  const uint32_t limit = load(&block->slot_limit);
  for (uint32_t i = 0; i < limit && i < MORVA_LOCK_SLOTS; ++i) {
    morva_lock_slot& s = block->slots[i];
    for (uint32_t r = load(&s.readers); r != 0; r = load(&s.readers)) {
      futex_wait(&s.readers, r, kWriterPollUs);
      if (load(&s.readers) != 0) reclaim_if_dead(s);
    }
  }
}

void after_fork_in_child() {
  // The child is a process of its own: its threads need slots of their own and hold nothing.
  new (&create_lock) std::mutex;
  forget_self();
  holds = ThreadHolds{holds.generation, 0, -1, false, false};
}

void install_fork_handler() {
  static std::once_flag fork_handler;
  std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, after_fork_in_child); });
}

bool lock_format_acceptable(const morva_lock_block* block) {
  return __atomic_load_n(&block->magic, __ATOMIC_ACQUIRE) == MORVA_LOCK_MAGIC &&
         block->format == MORVA_LOCK_FORMAT;
}

void attach(morva_shm_handle shm, morva_lock_block* block, bool owner) {
  the_lock.shm = shm;
  the_lock.block = block;
  the_lock.owner = owner;
  the_lock.hook.store(nullptr);
  the_lock.hook_arg.store(nullptr);
  the_lock.generation.fetch_add(1);
  the_lock.tag.store(kLockTag, std::memory_order_release);
}

// Gives up the handle: this process's slots, then its mapping (the owner's removes the file).
uint32_t detach() {
  the_lock.tag.store(0);
  the_lock.generation.fetch_add(1);
  free_slots_of_self(the_lock.block);
  const uint32_t r = the_lock.owner ? sm_remove(the_lock.shm) : sm_close(the_lock.shm);
  the_lock.shm = nullptr;
  the_lock.block = nullptr;
  the_lock.owner = false;
  return r;
}

}  // namespace

extern "C" {

morva_lock_handle tsp_create_rwsem_lock(int, int) {
  install_fork_handler();
  std::lock_guard guard(create_lock);
  if (the_lock.tag.load() == kLockTag) return &the_lock;
  morva_shm_handle shm = nullptr;
  if (MORVA_SM_FAILED(sm_open_shared(MORVA_LOCK_SEGMENT_NAME, &shm))) return nullptr;
  auto* block = static_cast<morva_lock_block*>(morva_shm_base(shm));
  uintptr_t end = 0;
  sm_get_end(shm, &end);
  if (end - reinterpret_cast<uintptr_t>(block) < sizeof *block || !lock_format_acceptable(block)) {
    shm_lock_log_refusal();
    sm_close(shm);
    errno = EPROTO;
    return nullptr;
  }
  attach(shm, block, false);
  return &the_lock;
}

int tsp_set_acquire_lock_hook(morva_lock_handle lock, tsp_acquire_hook hook, void* arg) {
  if (!valid(lock)) return 0;
  lock->hook_arg.store(arg, std::memory_order_release);
  lock->hook.store(hook, std::memory_order_release);
  return 1;
}

int tsp_lock_acquire_rdlock(morva_lock_handle lock) {
  count_read_acquire();
  if (!valid(lock)) [[unlikely]]
    return 0;
  ThreadHolds& h = holds_of(lock);
  if (h.depth == 0 && !h.writing && !take_outermost_hold(lock, h)) return 0;
  ++h.depth;
  log_lock_event('R');
  run_hook(lock);
  return 1;
}

int tsp_lock_release_rdlock(morva_lock_handle lock) {
  count_read_release();
  if (!valid(lock)) return 0;
  ThreadHolds& h = holds_of(lock);
  if (h.depth == 0) {
    errno = EPERM;
    return 0;
  }
  log_lock_event('r');
  if (--h.depth > 0) return 1;
  if (h.counted) {
    leave_as_reader(lock->block, &lock->block->slots[h.slot]);
    h.counted = false;
  }
  return 1;
}

int tsp_lock_have_rdlock(morva_lock_handle lock) {
  count_have();
  if (!valid(lock)) return 0;
  return holds_of(lock).depth > 0 ? 1 : 0;
}

int tsp_lock_acquire_wrlock(morva_lock_handle lock) {
  if (!valid(lock)) return 0;
  ThreadHolds& h = holds_of(lock);
  if (h.depth > 0 || h.writing) {
    errno = EDEADLK;
    return 0;
  }
  take_writer_word(lock->block, static_cast<uint32_t>(self_pid()));
  wait_for_readers_to_leave(lock->block);
  h.writing = true;
  count_write_acquire();
  log_lock_event('W');
  run_hook(lock);
  return 1;
}

int tsp_lock_release_wrlock(morva_lock_handle lock) {
  if (!valid(lock)) return 0;
  ThreadHolds& h = holds_of(lock);
  if (!h.writing) {
    errno = EPERM;
    return 0;
  }
  // Read holds taken under the write lock become real ones before the writer goes.
  if (h.depth > 0 && !h.counted) {
    morva_lock_slot* s = own_slot(lock, h);
    if (s == nullptr) return 0;
    store(&s->readers, 1);
    h.counted = true;
  }
  morva_lock_block* block = lock->block;
  store(&block->writer, 0);
  if (load(&block->waiting) != 0) futex_wake_all(&block->writer);
  h.writing = false;
  count_write_release();
  log_lock_event('w');
  return 1;
}

int tsp_destroy_rwsem_lock(morva_lock_handle lock) {
  std::lock_guard guard(create_lock);
  if (!valid(lock)) return 0;
  if (lock->owner) {
    errno = EPERM;  // the owner's handle goes with tsp_lock_remove_owner
    return 0;
  }
  detach();
  return 1;
}

morva_lock_handle tsp_lock_create_owner(void) {
  install_fork_handler();
  std::lock_guard guard(create_lock);
  if (the_lock.tag.load() == kLockTag) {
    if (the_lock.owner) {
      errno = EBUSY;
      return nullptr;
    }
    detach();  // a reader's attachment to a leftover segment, which is about to be replaced
  }
  morva_shm_handle shm = nullptr;
  if (MORVA_SM_FAILED(sm_create(MORVA_LOCK_SEGMENT_NAME, sizeof(morva_lock_block), &shm))) {
    return nullptr;
  }
  auto* block = static_cast<morva_lock_block*>(morva_shm_base(shm));
  block->format = MORVA_LOCK_FORMAT;
  __atomic_store_n(&block->magic, MORVA_LOCK_MAGIC, __ATOMIC_RELEASE);
  attach(shm, block, true);
  return &the_lock;
}

int tsp_lock_remove_owner(morva_lock_handle lock) {
  std::lock_guard guard(create_lock);
  if (!valid(lock)) return 0;
  if (!lock->owner) {
    errno = EPERM;
    return 0;
  }
  return MORVA_SM_FAILED(detach()) ? 0 : 1;
}

}  // extern "C"
