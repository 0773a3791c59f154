/*
 * Hands out endpoint slots from a fixed array and maps handles back to them. A slot is reserved
 * under the table's lock, published by storing its handle, and released after that handle is
 * cleared. Lookups take no lock and compare handles instead.
 */
#include "platform/transport/endpoint_table.h"

namespace morva::platform::transport {
namespace {

constexpr uint32_t kIndexBits = 10;
constexpr uint32_t kSlots = 1u << kIndexBits;
// The largest generation keeps the all-ones handle, which means "no handle", out of reach.
constexpr uint32_t kMaxGeneration = (0xFFFFFFFFu >> kIndexBits) - 1;

struct Table {
  std::mutex lock;  // guards reserved[] and generation[]
  bool reserved[kSlots] = {};
  uint32_t generation[kSlots] = {};
  Endpoint slots[kSlots];
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

Endpoint* endpoint_reserve(uint32_t* handle) {
  Table& t = table();
  std::lock_guard guard(t.lock);
  for (uint32_t i = 0; i < kSlots; ++i) {
    if (t.reserved[i]) continue;
    t.reserved[i] = true;
    // Generations restart at 1, so no handle is 0. Slot 5's first handle is 1024 + 5 = 1029, and
    // 1029 & 1023 gives 5 again.
    uint32_t gen = t.generation[i] >= kMaxGeneration ? 1 : t.generation[i] + 1;
    t.generation[i] = gen;
    *handle = (gen << kIndexBits) | i;
    return &t.slots[i];
  }
  return nullptr;
}

void endpoint_publish(Endpoint* endpoint, uint32_t handle) {
  // Pairs with the acquire load in endpoint_find, so a finder sees the fields set before
  // publishing.
  endpoint->handle.store(handle, std::memory_order_release);
}

void endpoint_release(Endpoint* endpoint) {
  Table& t = table();
  std::lock_guard guard(t.lock);
  t.reserved[endpoint - t.slots] = false;
}

Endpoint* endpoint_find(uint32_t handle) {
  if (handle == 0 || handle == MTS_NO_HANDLE) return nullptr;
  Table& t = table();
  Endpoint* e = &t.slots[handle & (kSlots - 1)];
  if (e->handle.load(std::memory_order_acquire) != handle) return nullptr;
  return e;
}

}  // namespace morva::platform::transport
