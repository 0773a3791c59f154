#include "platform/ipv4/tarn.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/ipv4/tarn_read.h"
#include "platform/testing/platform_test.h"

namespace morva::platform::tarn {

constinit thread_local Reader reader = {{0}, 0, false, nullptr, nullptr};
std::atomic<uint32_t> writing{0};
std::atomic<bool> readers_fence{true};  // until the barrier is known to work

namespace {

std::mutex readers_lock;  // the list of reading threads
Reader* readers = nullptr;
std::mutex writers_lock;  // one writer at a time

long membarrier(int cmd) {
  return syscall(SYS_membarrier, cmd, 0, 0);
}

// Whether this process may use the private expedited barrier; registered on first use.
bool barrier_ready() {
  static const bool ready = [] {
    const long mask = membarrier(MEMBARRIER_CMD_QUERY);
    return mask > 0 && (mask & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
           membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  }();
  return ready;
}

// Takes the thread off the list when it ends, so writers never look at a word that is gone.
struct Unlister {
  ~Unlister() {
    Reader& r = reader;
    if (!r.listed) return;
    std::lock_guard guard(readers_lock);
    if (r.prev != nullptr)
      r.prev->next = r.next;
    else
      readers = r.next;
    if (r.next != nullptr) r.next->prev = r.prev;
    r.listed = false;
  }
};
thread_local Unlister unlister;

// A child of fork has only the forking thread: the others' words are copies nobody will clear.
void after_fork_in_child() {
  new (&readers_lock) std::mutex;
  new (&writers_lock) std::mutex;
  writing.store(0);
  Reader& r = reader;
  readers = r.listed ? &r : nullptr;
  if (r.listed) r.next = r.prev = nullptr;
}

void list(Reader& r) {
  (void)&unlister;  // armed in this thread
  static std::once_flag fork_handler;
  std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, after_fork_in_child); });
  if (barrier_ready()) readers_fence.store(false, std::memory_order_relaxed);
  std::lock_guard guard(readers_lock);
  r.prev = nullptr;
  r.next = readers;
  if (readers != nullptr) readers->prev = &r;
  readers = &r;
  r.listed = true;
}

// Waits for a word of this process to drop to 0: a few yields, then short sleeps.
void wait_until_clear(const std::atomic<uint32_t>& word) {
  for (int spins = 0; word.load(std::memory_order_acquire) != 0; ++spins) {
    if (spins < 64)
      sched_yield();
    else
      usleep(50);
  }
}

}  // namespace

void enter_slowly(Reader& r) {
  if (!r.listed) list(r);
  for (;;) {
    if (readers_fence.load(std::memory_order_relaxed))
      r.reading.store(1, std::memory_order_seq_cst);
    else
      r.reading.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (writing.load(std::memory_order_acquire) == 0) return;
    r.reading.store(0, std::memory_order_release);
    wait_until_clear(writing);
  }
}

namespace {

// The write lock: the flag up, every reader's store ordered before the look at it, and no
// reader left inside.
class WriteHold {
 public:
  WriteHold() : guard_(writers_lock) {
    writing.store(1, std::memory_order_seq_cst);
    if (barrier_ready()) (void)membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
    std::lock_guard list_guard(readers_lock);
    for (Reader* r = readers; r != nullptr; r = r->next) wait_until_clear(r->reading);
  }
  ~WriteHold() { writing.store(0, std::memory_order_release); }
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
};

// A read hold for the table's own lookups: neither counted nor logged.
class ReadHold {
 public:
  ReadHold() { enter(reader); }
  ~ReadHold() { (void)leave(reader); }
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;
};

}  // namespace
}  // namespace morva::platform::tarn

namespace morva::platform {
namespace {

using tarn::ReadHold;
using tarn::WriteHold;

struct NextHop {
  bool used;
  int32_t table_id;
  uint8_t addr[4];
  tarn_v4_resolution res;
};

NextHop table[TARN_V4_NEXTHOPS];

NextHop* find(int32_t table_id, const uint8_t addr[4]) {
  for (NextHop& n : table) {
    if (n.used && n.table_id == table_id && std::memcmp(n.addr, addr, 4) == 0) return &n;
  }
  return nullptr;
}

}  // namespace

tarn_counts tarn_get_counts() {
  return {hot_counted(hot_count::tarn_read_acquire), hot_counted(hot_count::tarn_read_release)};
}

void tarn_reset() {
  {
    WriteHold hold;
    for (NextHop& n : table) n = {};
  }
  clear_hot_counts(hot_count::tarn_read_acquire, hot_count::tarn_read_release);
}

}  // namespace morva::platform

extern "C" {

int tarn_acquire_rdlock(void) {
  return tarn_acquire_rdlock_fast();
}

int tarn_release_rdlock(void) {
  return tarn_release_rdlock_fast();
}
int tarn_v4_add_nexthop(int32_t table_id, const uint8_t addr[4], const tarn_v4_resolution* res) {
  using namespace morva::platform;
  if (table_id < 0 || addr == nullptr || res == nullptr) return 0;
  WriteHold hold;
  NextHop* slot = find(table_id, addr);
  for (NextHop& n : table) {
    if (slot != nullptr) break;
    if (!n.used) slot = &n;
  }
  if (slot == nullptr) return 0;
  slot->used = true;
  slot->table_id = table_id;
  std::memcpy(slot->addr, addr, 4);
  slot->res = *res;
  return 1;
}

int tarn_v4_remove_nexthop(int32_t table_id, const uint8_t addr[4]) {
  using namespace morva::platform;
  if (addr == nullptr) return 0;
  WriteHold hold;
  NextHop* n = find(table_id, addr);
  if (n == nullptr) return 0;
  *n = {};
  return 1;
}

int tarn_v4_resolve(int32_t table_id, const uint8_t addr[4], tarn_v4_resolution* res) {
  using namespace morva::platform;
  if (addr == nullptr || res == nullptr) return 0;
  // A read hold of its own (nested when the caller already reads), so a lookup never races a
  // writer whatever the caller holds.
  ReadHold hold;
  const NextHop* n = find(table_id, addr);
  if (n != nullptr) *res = n->res;
  return n != nullptr ? 1 : 0;
}

}  // extern "C"
