/*
 * Maps a flow key to a path index by mixing the seeds into a state, folding in the key eight bytes
 * at a time and scaling the result to the number of paths. A process-wide switch can put a fixed
 * answer in its place, and it is consulted before the arguments are checked.
 */
#include "platform/hash/loadshare_hash.h"

#include <atomic>
#include <cstring>

namespace morva::platform {
namespace {

std::atomic<bool> forced{false};
std::atomic<int> forced_answer{0};

// r must be 1 .. 63; with 0 the right shift would be by 64, which is undefined.
constexpr uint64_t rotl(uint64_t x, int r) {
  return (x << r) | (x >> (64 - r));
}

// The finaliser of SplitMix64: every input bit affects every output bit.
constexpr uint64_t avalanche(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

uint64_t hash_key(uint8_t ls_mode, uint32_t ls_param, const unsigned char* key, uint32_t hash_arg) {
  uint64_t h = avalanche((uint64_t{ls_param} << 32 | hash_arg) ^ (uint64_t{ls_mode} << 56) ^
                         0x9E3779B97F4A7C15ull);
  // The loop reads whole 8-byte words, so another length would make the last read run past the
  // key.
  static_assert(PC_FIB_FLOW_KEY_BYTES % 8 == 0);
  for (size_t at = 0; at < PC_FIB_FLOW_KEY_BYTES; at += 8) {
    uint64_t word;
    std::memcpy(&word, key + at, sizeof word);
    // Adding the offset ties each word to its place, so equal words at different places are mixed
    // differently.
    h = rotl(h ^ avalanche(word + at), 27) * 0x9E3779B97F4A7C15ull;
  }
  return avalanche(h ^ PC_FIB_FLOW_KEY_BYTES);
}

}  // namespace

void loadshare_hash_force(bool on, int answer) {
  forced_answer.store(answer, std::memory_order_relaxed);
  // Stored after the answer and with release order, so a reader that sees the switch on also sees
  // the answer that belongs to it.
  forced.store(on, std::memory_order_release);
}

}  // namespace morva::platform

extern "C" int pc_fib_ipv6_loadshare_hash(uint8_t ls_mode, uint32_t ls_param, const void* flow_key,
                                          uint32_t hash_arg, int32_t n) {
  using namespace morva::platform;
  if (forced.load(std::memory_order_acquire)) return forced_answer.load(std::memory_order_relaxed);
  if (n <= 0 || flow_key == nullptr) return -1;
  // With n = 4 and a high half of 0xC0000000 the product is 0x300000000, and the shift leaves
  // index 3.
  const uint64_t h =
      hash_key(ls_mode, ls_param, static_cast<const unsigned char*>(flow_key), hash_arg);
  // The high 32 bits scaled to n: an index below n without the bias of a modulo.
  return static_cast<int>(((h >> 32) * static_cast<uint64_t>(n)) >> 32);
}
