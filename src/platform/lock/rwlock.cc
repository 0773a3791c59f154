// The reader-writer lock over the lock segment.
//
// Readers and the writer meet through two words: a reader raises its thread's slot count, then
// looks at `writer`; the writer sets `writer`, then looks at every slot count.  At least one side
// must see the other: either the reader backs off or the writer waits for it.  Where the kernel
// offers the global expedited membarrier, the reader publishes with a plain store and the writer
// pays for the ordering with one barrier that makes every running reader thread pass a full
// fence before the writer reads the slots; elsewhere both sides use sequentially consistent
// operations.  Each reading thread has a slot (a cache line) of its own, so readers of one process
// do not bounce a line between their cores, and a thread's nested holds are counted
// thread-locally, touching no shared word, so they never block, whatever a writer does meanwhile.
//
// Faults are bounded on both sides.  A waiting reader looks at the writer every poll interval and
// refuses the acquisition when the writer died mid-change or the lock was retired; a waiting writer
// reclaims the slots of dead readers and evicts holds that outlast the stall bound.
#include "platform/lock/rwlock.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>

#include "platform/lock/liveness.h"
#include "platform/lock/lock_counts.h"
#include "platform/lock/process_identity.h"
#include "platform/lock/rwlock_holds.h"
#include "platform/log/syslog.h"
#include "platform/shm/mapping_table.h"
#include "platform/shm/shm.h"
#include "platform/sys/settings.h"
#include "platform/testing/platform_test.h"

using namespace morva::platform::lock;

namespace morva::platform::lock {

tsp_rwlock the_lock;
constinit thread_local ThreadHolds holds = {0, 0, -1, false, false};

}  // namespace morva::platform::lock

namespace {

constexpr uint32_t kReclaiming = 0xFFFFFFFFu;
constexpr long kWriterPollUs = 1000;  // how often a waiting writer looks at a silent slot
constexpr long kReaderPollUs = 20000;  // how often a waiting reader looks at the writer
constexpr long kReaderTurnUs = 1000;   // longest a writer waits for readers woken by its release
constexpr uint32_t kDefaultStallMs = 2000;

std::mutex create_lock;
// Writers of this process, one at a time: their byte lock is the process's, shared by its threads.
std::mutex writer_lock;

uint32_t load(const uint32_t* word) {
  return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}
void store(uint32_t* word, uint32_t v) {
  __atomic_store_n(word, v, __ATOMIC_SEQ_CST);
}

uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The file offset of a slot, the byte its owner keeps locked.
uint32_t slot_byte(const morva_lock_block* block, const morva_lock_slot& s) {
  return MORVA_SEG_HEADER_SIZE + static_cast<uint32_t>(reinterpret_cast<const char*>(&s) -
                                                       reinterpret_cast<const char*>(block));
}

// Frees the slot if it still names `pid`: the caller's own slot, every slot of this process at
// detach, or a dead process's slot.  Only one freer wins a slot, and a claimer only ever takes a
// slot whose pid is 0.
bool free_slot(morva_lock_block* block, morva_lock_slot& s, uint32_t pid, bool own) {
  if (!__atomic_compare_exchange_n(&s.pid, &pid, kReclaiming, false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST)) {
    return false;
  }
  if (own && load(&s.liveness) != 0) byte_unlock(slot_byte(block, s));
  store(&s.readers, 0);
  store(&s.liveness, 0);
  store(&s.pid_ns, 0);
  store(&s.start_lo, 0);
  store(&s.start_hi, 0);
  store(&s.pid, 0);
  futex_wake_all(&s.readers);
  return true;
}

// Constructed when a thread claims its slot; gives the slot back when the thread ends, so slots
// follow live threads.
struct SlotReturner {
  ~SlotReturner() {
    const ThreadHolds& h = holds;
    if (h.slot < 0 || the_lock.tag.load() != kLockTag ||
        attachment_of(the_lock.generation.load()) != h.generation) {
      return;
    }
    free_slot(the_lock.block, the_lock.block->slots[h.slot], static_cast<uint32_t>(self_pid()),
              true);
  }
};
thread_local SlotReturner slot_returner;

ThreadHolds& holds_of(tsp_rwlock* lock) {
  ThreadHolds& h = holds;
  const uint32_t g = attachment_of(lock->generation.load(std::memory_order_relaxed));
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

// Whether the slot's owner is gone.  Within this PID namespace the pid and its start time tell
// (a process that exec'd keeps both and counts as alive: the stall bound deals with it).  A slot
// of another namespace names a pid /proc cannot see: its owner's byte lock tells instead.
bool slot_owner_gone(const morva_lock_block* block, const morva_lock_slot& s, uint32_t pid,
                     uint64_t start) {
  const uint32_t ns = load(&s.pid_ns);
  const uint32_t my_ns = self_pid_namespace();
  if (ns != 0 && my_ns != 0 && ns != my_ns) {
    if (load(&s.liveness) == 0) return false;
    return byte_holder(slot_byte(block, s), true) == holder::absent;
  }
  if (pid == static_cast<uint32_t>(self_pid())) return start != 1 && start != slot_start_of_self();
  const process_state st = process_state_of(static_cast<pid_t>(pid));
  return !(st.exists && (st.start == 0 || start == 1 || st.start == start));
}

// Drops the slot's hold when its process is gone or its pid now names another process.
bool reclaim_if_dead(morva_lock_block* block, morva_lock_slot& s) {
  uint32_t pid = load(&s.pid);
  if (pid == 0 || pid == kReclaiming) return false;
  const uint64_t start = slot_start(s);
  if (start == 0) return false;  // being claimed right now
  if (!slot_owner_gone(block, s, pid, start)) return false;
  if (!free_slot(block, s, pid, false)) return false;
  count_reclaim();
  return true;
}

void raise_slot_limit(morva_lock_block* block, uint32_t limit) {
  uint32_t seen = load(&block->slot_limit);
  while (seen < limit && !__atomic_compare_exchange_n(&block->slot_limit, &seen, limit, false,
                                                      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
}

int claim_free_slot(tsp_rwlock* lock, uint32_t me, uint64_t start) {
  morva_lock_block* block = lock->block;
  for (uint32_t i = 0; i < lock->slot_count; ++i) {
    morva_lock_slot& s = block->slots[i];
    uint32_t expected = 0;
    if (load(&s.pid) != 0) continue;
    if (!__atomic_compare_exchange_n(&s.pid, &expected, me, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)) {
      continue;
    }
    store(&s.readers, 0);
    store(&s.pid_ns, self_pid_namespace());
    store(&s.liveness, byte_lock(slot_byte(block, s), false) == taken::yes ? 1u : 0u);
    store(&s.start_hi, static_cast<uint32_t>(start >> 32));
    store(&s.start_lo, static_cast<uint32_t>(start));
    // Raised before the slot's first count, so a writer that could miss the count sees the
    // limit (both sequentially consistent, the writer's `writer` store comes first).
    raise_slot_limit(block, i + 1);
    return static_cast<int>(i);
  }
  return -1;
}

void log_full_table(tsp_rwlock* lock) {
  if (lock->full_logged.exchange(true)) return;
  vess_syslog(3, "RIB lock: all %u reader slots are taken by live processes; reads go unlocked",
              lock->slot_count);
}

// The calling thread's slot; claimed on first use, after reclaiming dead ones when none is free.
morva_lock_slot* own_slot(tsp_rwlock* lock, ThreadHolds& h) {
  if (h.slot >= 0) return &lock->block->slots[h.slot];
  const uint32_t me = static_cast<uint32_t>(self_pid());
  const uint64_t start = slot_start_of_self();
  int slot = claim_free_slot(lock, me, start);
  if (slot < 0) {
    for (uint32_t i = 0; i < lock->slot_count; ++i) reclaim_if_dead(lock->block, lock->block->slots[i]);
    slot = claim_free_slot(lock, me, start);
  }
  if (slot < 0) {
    log_full_table(lock);
    errno = EAGAIN;
    return nullptr;
  }
  h.slot = slot;
  (void)&slot_returner;  // first use in this thread: arms the return at its end
  return &lock->block->slots[slot];
}

// Every slot of this process, at detach: the threads that own them find a new generation.
void free_slots_of_self(tsp_rwlock* lock) {
  morva_lock_block* block = lock->block;
  const uint32_t me = static_cast<uint32_t>(self_pid());
  const uint32_t limit = load(&block->slot_limit);
  for (uint32_t i = 0; i < limit && i < lock->slot_count; ++i) {
    if (load(&block->slots[i].pid) == me) free_slot(block, block->slots[i], me, true);
  }
}

// Sleeps while `writer` still names w (or until the poll interval runs out), counted in
// `waiting` so that the writer's release wakes this thread.
void sleep_while_writer_is(morva_lock_block* block, uint32_t w, long timeout_us) {
  __atomic_add_fetch(&block->waiting, 1, __ATOMIC_SEQ_CST);
  if (load(&block->writer) == w) futex_wait(&block->writer, w, timeout_us);
  __atomic_sub_fetch(&block->waiting, 1, __ATOMIC_SEQ_CST);
}

// Set while a thread of this process holds or claims the write lock: this process's own probe
// cannot see its own byte lock.
std::atomic<bool> writing_here{false};

// Whether the writer that set `writer` to w (at epoch e) is gone.  A live writer holds the
// writer byte from before it bumps the epoch until after it clears the word, so a free byte with
// both words unchanged means the writer died holding the lock.
bool writer_gone(morva_lock_block* block, uint32_t w, uint32_t e) {
  if (writing_here.load() && w == static_cast<uint32_t>(self_pid())) return false;
  holder h = load(&block->writer_liveness) != 0 ? byte_holder(MORVA_LOCK_WRITER_BYTE, false)
                                                : holder::unknown;
  if (h == holder::unknown) {
    h = process_state_of(static_cast<pid_t>(w)).exists ? holder::present : holder::absent;
  }
  if (h == holder::present) return false;
  return load(&block->writer) == w && load(&block->write_epoch) == e;
}

// Waits while a writer holds the lock.  False, with errno set, when the lock can no longer be
// had: the writer died mid-change (EOWNERDEAD) or the lock was retired (ESTALE).
bool wait_for_no_writer(tsp_rwlock* lock) {
  morva_lock_block* block = lock->block;
  for (uint32_t w = load(&block->writer); w != 0; w = load(&block->writer)) {
    if (w == MORVA_LOCK_WRITER_RETIRED) {
      errno = ESTALE;
      return false;
    }
    const uint32_t e = load(&block->write_epoch);
    const uint64_t left = (uint64_t{w} << 32) | e;
    // Every nested lookup of a refused bracket comes here again: one poll interval each would
    // make a reader of a dead server's RIB crawl.
    if (lock->dead_writer.load(std::memory_order_relaxed) == left) {
      errno = EOWNERDEAD;
      return false;
    }
    sleep_while_writer_is(block, w, kReaderPollUs);
    if (load(&block->writer) == w && writer_gone(block, w, e)) {
      lock->dead_writer.store(left, std::memory_order_relaxed);
      errno = EOWNERDEAD;
      return false;
    }
  }
  return true;
}

// Raises the slot count while no writer is present; backs off and waits while one is.
bool enter_as_reader(tsp_rwlock* lock, morva_lock_slot* s) {
  morva_lock_block* block = lock->block;
  for (;;) {
    publish_hold(lock, s, 1);
    if (__atomic_load_n(&block->writer, __ATOMIC_ACQUIRE) == 0) [[likely]]
      return true;
    store(&s->readers, 0);
    futex_wake_all(&s->readers);
    if (!wait_for_no_writer(lock)) return false;
  }
}

// A thread's first hold: its slot (claimed on first use) counts it as a reader.  Out of line, so
// the nested holds that most acquisitions are stay a few instructions.
__attribute__((noinline)) bool take_outermost_hold(tsp_rwlock* lock, ThreadHolds& h) {
  morva_lock_slot* s = own_slot(lock, h);
  if (s == nullptr || !enter_as_reader(lock, s)) return false;
  h.counted = true;
  return true;
}

// Readers woken by the last release get in before this writer claims the lock again, so a writer
// that writes back to back does not starve them.
void give_readers_their_turn(morva_lock_block* block) {
  for (long waited = 0; load(&block->waiting) != 0 && waited < kReaderTurnUs; waited += 50) {
    futex_wait(&block->waiting, load(&block->waiting), 50);
  }
}

// The writer byte: taken by this process before it claims `writer`, given back after it clears
// it.  Another writer process holds it while it writes, and a reader's probe for a moment, so a
// busy byte is waited for, up to the stall bound (a prober stopped in the middle must not stop
// the writer); without a description to lock with, or past the bound, the writer goes on without
// it and readers tell its death from /proc.
bool take_writer_byte(morva_lock_block* block) {
  const uint32_t stall_ms = load(&block->stall_ms);
  const uint64_t start = now_ms();
  for (;;) {
    switch (byte_lock(MORVA_LOCK_WRITER_BYTE, true)) {
      case taken::yes:
        return true;
      case taken::unavailable:
        return false;
      case taken::busy:
        if (stall_ms != 0 && now_ms() - start >= stall_ms) return false;
        futex_wait(&block->writer, load(&block->writer), 200);
        break;
    }
  }
}

// Takes `writer` from 0, or from a writer that died holding it.  False (ESTALE) on a retired lock.
bool take_writer_word(morva_lock_block* block, uint32_t me, bool have_byte) {
  for (;;) {
    __atomic_add_fetch(&block->write_epoch, 1, __ATOMIC_SEQ_CST);
    store(&block->writer_liveness, have_byte ? 1 : 0);
    uint32_t w = 0;
    if (__atomic_compare_exchange_n(&block->writer, &w, me, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      return true;
    }
    if (w == MORVA_LOCK_WRITER_RETIRED) {
      errno = ESTALE;
      return false;
    }
    // Holding the byte, no other live process can hold the word.
    const bool dead = have_byte || (w != me && !process_state_of(static_cast<pid_t>(w)).exists);
    if (dead) {
      __atomic_compare_exchange_n(&block->writer, &w, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
      continue;
    }
    sleep_while_writer_is(block, w, kReaderPollUs);
  }
}

void evict(morva_lock_slot& s, uint64_t waited_ms) {
  uint32_t held = 1;
  const uint32_t pid = load(&s.pid);
  if (__atomic_compare_exchange_n(&s.readers, &held, MORVA_LOCK_READER_EVICTED, false,
                                  __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    count_eviction();
    vess_syslog(4, "RIB lock: reader pid %u held the lock for %llu ms; writing without it", pid,
                static_cast<unsigned long long>(waited_ms));
  }
}

void wait_for_readers_to_leave(tsp_rwlock* lock) {
  morva_lock_block* block = lock->block;
  if (load(&block->asymmetric) != 0 && !asymmetric_fence()) {
    // Without the barrier a fast reader's store may not be visible yet: give it the poll interval.
    futex_wait(&block->waiting, load(&block->waiting), kWriterPollUs);
  }
  const uint32_t stall_ms = load(&block->stall_ms);
  const uint64_t start = now_ms();
  const uint32_t limit = load(&block->slot_limit);
  for (uint32_t i = 0; i < limit && i < lock->slot_count; ++i) {
    morva_lock_slot& s = block->slots[i];
    for (uint32_t r = load(&s.readers); r == 1; r = load(&s.readers)) {
      futex_wait(&s.readers, r, kWriterPollUs);
      if (load(&s.readers) != 1 || reclaim_if_dead(block, s)) break;
      const uint64_t waited = now_ms() - start;
      if (stall_ms != 0 && waited >= stall_ms) evict(s, waited);
    }
  }
}

void after_fork_in_child() {
  // The child is a process of its own: its threads need slots of their own and hold nothing.
  new (&create_lock) std::mutex;
  new (&writer_lock) std::mutex;
  writing_here.store(false);
  forget_self();
  liveness_forget_after_fork();
  holds = ThreadHolds{holds.generation, 0, -1, false, false};
  if (the_lock.tag.load() == kLockTag) {
    if (the_lock.shm != nullptr) {
      if (auto* m = morva::platform::shm::mapping_of(the_lock.shm)) liveness_open(m->fd, m->path);
    }
    // The registration for the barrier does not pass to the child.
    the_lock.fast.store(the_lock.fast.load() && register_asymmetric_reader());
  }
}

void install_fork_handler() {
  static std::once_flag fork_handler;
  std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, after_fork_in_child); });
}

bool lock_format_acceptable(const morva_lock_block* block, uintptr_t mapped) {
  if (mapped < MORVA_LOCK_BLOCK_BYTES(0)) return false;
  if (__atomic_load_n(&block->magic, __ATOMIC_ACQUIRE) != MORVA_LOCK_MAGIC ||
      block->format != MORVA_LOCK_FORMAT) {
    return false;
  }
  const uint32_t slots = block->slot_count;
  return slots > 0 && slots <= MORVA_LOCK_SLOTS_MAX && MORVA_LOCK_BLOCK_BYTES(slots) <= mapped;
}

void attach(morva_shm_handle shm, morva_lock_block* block, bool owner) {
  the_lock.shm = shm;
  the_lock.block = block;
  the_lock.owner = owner;
  the_lock.slot_count = block->slot_count;
  the_lock.hook.store(nullptr);
  the_lock.hook_arg.store(nullptr);
  the_lock.full_logged.store(false);
  the_lock.dead_writer.store(0);
  if (auto* m = morva::platform::shm::mapping_of(shm)) liveness_open(m->fd, m->path);
  the_lock.fast.store(load(&block->asymmetric) != 0 && register_asymmetric_reader());
  update_generation(attached_generation);
  the_lock.tag.store(kLockTag, std::memory_order_release);
}

// A reader's mapping of the owner's page becomes read-only: the writer word and the settings are
// out of reach of a stray store, which could otherwise hold off every reader.  The pages after it
// (the reader words and the slots) stay writable; where the system's page is larger than the
// owner's page nothing is protected.
void protect_owner_page(morva_lock_block* block) {
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || page > static_cast<long>(MORVA_LOCK_OWNER_PAGE)) return;
  auto* first = reinterpret_cast<char*>(block) - MORVA_SEG_HEADER_SIZE;
  (void)mprotect(first, MORVA_LOCK_OWNER_PAGE, PROT_READ);
}

// Marks a lock for good: its waiting readers and writers wake and find it retired.
void retire(morva_lock_block* block) {
  store(&block->writer, MORVA_LOCK_WRITER_RETIRED);
  futex_wake_all(&block->writer);
}

// Gives up the handle: this process's slots, then its mapping (the owner's removes the file).
uint32_t detach() {
  the_lock.tag.store(0);
  update_generation(detached_generation);
  free_slots_of_self(&the_lock);
  if (the_lock.owner) {
    byte_unlock(MORVA_LOCK_OWNER_BYTE);
    retire(the_lock.block);
  }
  liveness_close();
  const uint32_t r = the_lock.owner ? sm_remove(the_lock.shm) : sm_close(the_lock.shm);
  the_lock.shm = nullptr;
  the_lock.block = nullptr;
  the_lock.owner = false;
  return r;
}

// A lock segment left by an earlier server: its clients still map it, so it is told that it is
// retired before the new one takes its name.
void retire_leftover() {
  morva_shm_handle old = nullptr;
  if (MORVA_SM_FAILED(sm_open_shared(MORVA_LOCK_SEGMENT_NAME, &old))) return;
  auto* block = static_cast<morva_lock_block*>(morva_shm_base(old));
  uintptr_t end = 0;
  sm_get_end(old, &end);
  if (end - reinterpret_cast<uintptr_t>(block) >= MORVA_LOCK_BLOCK_BYTES(0) &&
      __atomic_load_n(&block->magic, __ATOMIC_ACQUIRE) == MORVA_LOCK_MAGIC) {
    retire(block);
  }
  sm_close(old);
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
  if (!lock_format_acceptable(block, end - reinterpret_cast<uintptr_t>(block))) {
    shm_lock_log_refusal();
    sm_close(shm);
    errno = EPROTO;
    return nullptr;
  }
  protect_owner_page(block);
  attach(shm, block, false);
  return &the_lock;
}

int tsp_set_acquire_lock_hook(morva_lock_handle lock, tsp_acquire_hook hook, void* arg) {
  if (!valid(lock)) return 0;
  lock->hook_arg.store(arg, std::memory_order_release);
  lock->hook.store(hook, std::memory_order_release);
  return 1;
}

// A refused outermost acquisition still runs the hook: a caller that reads anyway (the library's
// bracket does) then has the segments mapped as far as the server has grown them.
int tsp_lock_acquire_rdlock(morva_lock_handle lock) {
  count_read_acquire();
  if (!valid(lock)) [[unlikely]]
    return 0;
  ThreadHolds& h = holds_of(lock);
  if (h.depth == 0 && !h.writing && !take_outermost_hold(lock, h)) [[unlikely]] {
    const int error = errno;
    run_hook(lock);
    errno = error;
    return 0;
  }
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
  if (--h.depth > 0 || !h.counted) return 1;
  h.counted = false;
  const uint32_t was = clear_slot(&lock->block->slots[h.slot]);
  return slot_left_quietly(lock->block, was) ? 1 : tsp_lock_left_slot(lock, was);
}

int tsp_lock_left_slot(morva_lock_handle lock, uint32_t was) {
  morva_lock_slot* s = &lock->block->slots[holds.slot];
  if (__atomic_load_n(&lock->block->writer, __ATOMIC_RELAXED) != 0) futex_wake_all(&s->readers);
  if (was == MORVA_LOCK_READER_EVICTED) {
    errno = ECANCELED;
    return 0;
  }
  return 1;
}

int tsp_lock_have_rdlock(morva_lock_handle lock) {
  count_have();
  if (!valid(lock)) return 0;
  return holds_of(lock).depth > 0 ? 1 : 0;
}

uint32_t tsp_lock_slot_count(morva_lock_handle lock) {
  if (!valid(lock)) return 0;
  return lock->slot_count;
}

uint32_t tsp_lock_evicted_holds(morva_lock_handle lock) {
  if (!valid(lock)) return 0;
  morva_lock_block* block = lock->block;
  const uint32_t limit = load(&block->slot_limit);
  uint32_t evicted = 0;
  for (uint32_t i = 0; i < limit && i < lock->slot_count; ++i) {
    morva_lock_slot& s = block->slots[i];
    if (load(&s.readers) == MORVA_LOCK_READER_EVICTED && !reclaim_if_dead(block, s)) ++evicted;
  }
  return evicted;
}

int tsp_lock_owner_alive(morva_lock_handle lock, uint32_t* pid) {
  if (!valid(lock)) return -1;
  morva_lock_block* block = lock->block;
  const uint32_t owner = load(&block->owner_pid);
  if (pid != nullptr) *pid = owner;
  if (lock->owner || load(&block->writer) == MORVA_LOCK_WRITER_RETIRED) {
    return lock->owner ? 1 : 0;
  }
  switch (byte_holder(MORVA_LOCK_OWNER_BYTE, false)) {
    case holder::present:
      return 1;
    case holder::absent:
      return 0;
    case holder::unknown:
      break;
  }
  return -1;
}

int tsp_lock_acquire_wrlock(morva_lock_handle lock) {
  if (!valid(lock)) return 0;
  ThreadHolds& h = holds_of(lock);
  if (h.depth > 0 || h.writing) {
    errno = EDEADLK;
    return 0;
  }
  morva_lock_block* block = lock->block;
  writer_lock.lock();
  give_readers_their_turn(block);
  const bool have_byte = take_writer_byte(block);
  writing_here.store(true);
  if (!take_writer_word(block, static_cast<uint32_t>(self_pid()), have_byte)) {
    writing_here.store(false);
    if (have_byte) byte_unlock(MORVA_LOCK_WRITER_BYTE);
    writer_lock.unlock();
    return 0;
  }
  wait_for_readers_to_leave(lock);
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
  writing_here.store(false);
  byte_unlock(MORVA_LOCK_WRITER_BYTE);
  h.writing = false;
  writer_lock.unlock();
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
  const uint32_t slots = morva::platform::setting_number("MORVA_LOCK_SLOTS",
                                                         MORVA_LOCK_SLOTS_DEFAULT, 1,
                                                         MORVA_LOCK_SLOTS_MAX);
  const uint32_t stall_ms =
      morva::platform::setting_number("MORVA_LOCK_STALL_MS", kDefaultStallMs, 0, 3600000);
  retire_leftover();
  morva_shm_handle shm = nullptr;
  if (MORVA_SM_FAILED(sm_create(MORVA_LOCK_SEGMENT_NAME, MORVA_LOCK_BLOCK_BYTES(slots), &shm))) {
    return nullptr;
  }
  auto* block = static_cast<morva_lock_block*>(morva_shm_base(shm));
  const uint64_t start = self_start();
  block->format = MORVA_LOCK_FORMAT;
  block->slot_count = slots;
  block->stall_ms = stall_ms;
  block->owner_pid = static_cast<uint32_t>(self_pid());
  block->owner_start_lo = static_cast<uint32_t>(start);
  block->owner_start_hi = static_cast<uint32_t>(start >> 32);
  const bool asymmetric = morva::platform::setting_number("MORVA_LOCK_ASYMMETRIC", 1, 0, 1) != 0;
  block->asymmetric = asymmetric && asymmetric_fence_available() ? 1 : 0;
  __atomic_store_n(&block->magic, MORVA_LOCK_MAGIC, __ATOMIC_RELEASE);
  attach(shm, block, true);
  (void)byte_lock(MORVA_LOCK_OWNER_BYTE, true);  // held for the owner's life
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
