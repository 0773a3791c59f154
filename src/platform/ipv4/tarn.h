// The IPv4 RIB stand-in: its reader lock, taken before the IPv6 reader lock wherever both are
// held, and a small table of IPv4 next hops resolved to an interface and gateway.
#pragma once

#include <cstdint>

extern "C" {

// Process-local reader lock; one thread may hold it several times.  Results: 1, or 0 when the
// lock could not be taken (or released without being held).
int tarn_acquire_rdlock(void);
int tarn_release_rdlock(void);

#define TARN_V4_NEXTHOPS 256

// An IPv4 next hop as the IPv4 RIB resolves it.  Addresses are the 4 bytes in network order.
typedef struct tarn_v4_resolution {
  uint32_t iod;
  uint8_t gateway[4];
} tarn_v4_resolution;

// Adds or replaces the resolution of `addr` in IPv4 table `table_id` (top bit clear); 0 when the
// table is full or the id is not an IPv4 table.  Takes the IPv4 RIB's write lock.
int tarn_v4_add_nexthop(int32_t table_id, const uint8_t addr[4], const tarn_v4_resolution* res);
int tarn_v4_remove_nexthop(int32_t table_id, const uint8_t addr[4]);
// 1 and *res filled when known.
int tarn_v4_resolve(int32_t table_id, const uint8_t addr[4], tarn_v4_resolution* res);

}  // extern "C"

namespace morva::platform {

struct tarn_counts {
  uint64_t acquires;
  uint64_t releases;
};
tarn_counts tarn_get_counts();
void tarn_reset();  // forgets every next hop and clears the counts; the lock must be free

}  // namespace morva::platform
