#include "platform/ipv4/tarn.h"

#include <pthread.h>

#include <atomic>
#include <cstring>

#include "platform/testing/platform_test.h"

namespace morva::platform {
namespace {

struct NextHop {
  bool used;
  int32_t table_id;
  uint8_t addr[4];
  tarn_v4_resolution res;
};

// Readers take the lock recursively; glibc's default reader-preferring rwlock lets a thread that
// already reads take it again even while a writer waits, so nested holds cannot deadlock.
pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
NextHop table[TARN_V4_NEXTHOPS];
std::atomic<uint64_t> acquires{0};
std::atomic<uint64_t> releases{0};
thread_local uint32_t held_by_thread = 0;

NextHop* find(int32_t table_id, const uint8_t addr[4]) {
  for (NextHop& n : table) {
    if (n.used && n.table_id == table_id && std::memcmp(n.addr, addr, 4) == 0) return &n;
  }
  return nullptr;
}

class WriteHold {
 public:
  WriteHold() { pthread_rwlock_wrlock(&lock); }
  ~WriteHold() { pthread_rwlock_unlock(&lock); }
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;
};

}  // namespace

tarn_counts tarn_get_counts() {
  return {acquires.load(), releases.load()};
}

void tarn_reset() {
  {
    WriteHold hold;
    for (NextHop& n : table) n = {};
  }
  acquires = 0;
  releases = 0;
}

}  // namespace morva::platform

extern "C" {

int tarn_acquire_rdlock(void) {
  using namespace morva::platform;
  acquires.fetch_add(1, std::memory_order_relaxed);
  morva::platform_test::record_lock_event('T');
  if (pthread_rwlock_rdlock(&lock) != 0) return 0;
  ++held_by_thread;
  return 1;
}

int tarn_release_rdlock(void) {
  using namespace morva::platform;
  releases.fetch_add(1, std::memory_order_relaxed);
  morva::platform_test::record_lock_event('t');
  if (held_by_thread == 0) return 0;
  --held_by_thread;
  pthread_rwlock_unlock(&lock);
  return 1;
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
  pthread_rwlock_rdlock(&lock);
  const NextHop* n = find(table_id, addr);
  if (n != nullptr) *res = n->res;
  pthread_rwlock_unlock(&lock);
  return n != nullptr ? 1 : 0;
}

}  // extern "C"
