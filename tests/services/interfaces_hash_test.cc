// Interface registry and the load-share hash.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/hash/loadshare_hash.h"
#include "platform/intf/im.h"
#include "platform/testing/platform_test.h"

namespace pt = morva::platform_test;

namespace {

// Tests two services through their C entry points: a registry that maps interface ordinals to
// kinds, names and kernel indexes, and a hash that picks one of n paths for an IPv6 flow. Both
// keep state between calls, so the fixtures reset the platform before and after each test, and a
// test sees only what it registered or forced itself. The hash tests draw most of their flow keys
// from a generator with a fixed seed, so their statistical bounds meet the same keys on every run.
class Interfaces : public ::testing::Test {
 protected:
  void SetUp() override { pt::reset(); }
  void TearDown() override { pt::reset(); }
};

TEST_F(Interfaces, KindComesFromTheRegistryOnly) {
  EXPECT_EQ(im_is_null0(0), 0) << "ordinal 0 is not assumed to be null0";
  EXPECT_EQ(im_is_p2p(0), 0);
  ASSERT_EQ(im_register_interface(0x1f000001, "Null0", IM_KIND_NULL), 1);
  ASSERT_EQ(im_register_interface(0x1a000002, "Tunnel2", IM_KIND_P2P), 1);
  ASSERT_EQ(im_register_interface(0x1a000003, "Ethernet1/3", IM_KIND_BROADCAST), 1);
  struct Case {
    uint32_t iod;
    int null0;
    int p2p;
  };
  // The last row, ordinal 7, was not registered: it must answer 0 to both questions instead of
  // falling into a kind.
  const Case cases[] = {{0x1f000001, 1, 0}, {0x1a000002, 0, 1}, {0x1a000003, 0, 0}, {7, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(im_is_null0(c.iod), c.null0) << std::hex << c.iod;
    EXPECT_EQ(im_is_p2p(c.iod), c.p2p) << std::hex << c.iod;
  }
  int found = 0;
  EXPECT_EQ(im_find_by_name("Tunnel2", &found), 0x1a000002u);
  EXPECT_EQ(found, 1);
  // The flag still holds 1 from the hit above, so reading 0 afterwards proves that a miss writes
  // it too.
  im_find_by_name("Tunnel9", &found);
  EXPECT_EQ(found, 0);
}

// Every process has "lo", always at the kernel's index 1.
TEST_F(Interfaces, KernelIndexesByNameOrTheOrdinalItself) {
  ASSERT_EQ(im_register_interface(40, "lo", IM_KIND_BROADCAST), 1);
  ASSERT_EQ(im_register_interface(41, "no-such-kernel-interface", IM_KIND_BROADCAST), 1);
  EXPECT_EQ(im_iod_to_ifindex(40), 1u);
  EXPECT_EQ(im_iod_to_ifindex(41), 0u) << "a named interface the kernel lacks has no index";
  // Ordinal 77 has no registration and so no name to look up: the number passes through unchanged.
  // The reverse lookup of 1000000 below expects the same fallback.
  EXPECT_EQ(im_iod_to_ifindex(77), 77u);
  EXPECT_EQ(im_ifindex_to_iod(1), 40u);
  EXPECT_EQ(im_ifindex_to_iod(1000000), 1000000u);
}

// An ordinal holds one kind at a time: marking 5 null replaces the point-to-point mark. The second
// unregister answers 0 because nothing is left to remove.
TEST_F(Interfaces, ReRegisteringChangesTheKindAndUnregisteringForgets) {
  pt::mark_interface_p2p(5);
  EXPECT_EQ(im_is_p2p(5), 1);
  pt::mark_interface_null(5);
  EXPECT_EQ(im_is_p2p(5), 0);
  EXPECT_EQ(im_is_null0(5), 1);
  EXPECT_EQ(im_unregister_interface(5), 1);
  EXPECT_EQ(im_is_null0(5), 0);
  EXPECT_EQ(im_unregister_interface(5), 0);
}

// Fills the registry with ordinals from 100 up, so 9999 finds no slot, while 100 already has an
// entry and can still change its kind. IM_MAX_INTERFACES must stay below 9900, or the loop would
// register 9999 itself.
TEST_F(Interfaces, FullRegistryRefusesNewOnesButKeepsUpdating) {
  for (uint32_t i = 0; i < IM_MAX_INTERFACES; ++i) pt::mark_interface_plain(100 + i);
  EXPECT_EQ(im_register_interface(9999, "extra", IM_KIND_NULL), 0);
  EXPECT_EQ(im_is_null0(9999), 0);
  EXPECT_EQ(im_register_interface(100, "again", IM_KIND_NULL), 1);
  EXPECT_EQ(im_is_null0(100), 1);
}

TEST_F(Interfaces, ResetForgetsMarks) {
  pt::mark_interface_null(3);
  pt::reset();
  EXPECT_EQ(im_is_null0(3), 0);
}

struct FlowKey {
  unsigned char bytes[PC_FIB_FLOW_KEY_BYTES];
};

std::vector<FlowKey> random_keys(size_t count, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<FlowKey> keys(count);
  for (auto& k : keys) {
    for (auto& b : k.bytes) b = static_cast<unsigned char>(gen());
  }
  return keys;
}

class LoadShareHash : public ::testing::Test {
 protected:
  void SetUp() override { pt::reset(); }
  void TearDown() override { pt::reset(); }
};

TEST_F(LoadShareHash, IndexAlwaysBelowNAndMinusOneForNoPaths) {
  auto keys = random_keys(200, 1);
  // With one path 0 is the sole valid index; with INT32_MAX an overflow while scaling the hash
  // could show as a negative index.
  for (int32_t n : {1, 2, 3, 7, 16, 64, 1000, INT32_MAX}) {
    for (const auto& k : keys) {
      int i = pc_fib_ipv6_loadshare_hash(1, 2, k.bytes, 3, n);
      ASSERT_GE(i, 0);
      ASSERT_LT(i, n);
    }
  }
  EXPECT_EQ(pc_fib_ipv6_loadshare_hash(1, 2, keys[0].bytes, 3, 0), -1);
  EXPECT_EQ(pc_fib_ipv6_loadshare_hash(1, 2, keys[0].bytes, 3, -5), -1);
}

TEST_F(LoadShareHash, DeterministicAndSeededByItsParameters) {
  auto keys = random_keys(500, 2);
  int moved_by_param = 0;
  int moved_by_arg = 0;
  for (const auto& k : keys) {
    int base = pc_fib_ipv6_loadshare_hash(1, 10, k.bytes, 20, 16);
    EXPECT_EQ(pc_fib_ipv6_loadshare_hash(1, 10, k.bytes, 20, 16), base);
    // Adds 1 when changing one argument moved the flow. Independent choices would move about 500 *
    // 15 / 16 = 469 keys, so a bound of 400 leaves room for chance.
    moved_by_param += pc_fib_ipv6_loadshare_hash(1, 11, k.bytes, 20, 16) != base;
    moved_by_arg += pc_fib_ipv6_loadshare_hash(1, 10, k.bytes, 21, 16) != base;
  }
  // With 16 paths an independent choice stays put one time in sixteen.
  EXPECT_GT(moved_by_param, 400);
  EXPECT_GT(moved_by_arg, 400);
}

TEST_F(LoadShareHash, SpreadsFlowsEvenly) {
  constexpr int kPaths = 8;
  constexpr int kFlows = 40000;
  auto keys = random_keys(kFlows, 3);
  int counts[kPaths] = {};
  for (const auto& k : keys) ++counts[pc_fib_ipv6_loadshare_hash(0, 0, k.bytes, 0, kPaths)];
  // An even spread gives 40000 / 8 = 5000 flows a path, so each count must lie strictly between
  // 4500 and 5500.
  for (int c : counts) {
    EXPECT_GT(c, kFlows / kPaths * 9 / 10);
    EXPECT_LT(c, kFlows / kPaths * 11 / 10);
  }
}

TEST_F(LoadShareHash, SequentialFlowsSpreadToo) {
  // Real flows differ in a few low bits of one address or port; those must spread as well.
  constexpr int kPaths = 4;
  int counts[kPaths] = {};
  FlowKey k = {};
  // Ports stay below 4096, so at most twelve bits vary between keys, all within bytes 36 to 39.
  // The average is 4000 / 4 = 1000 flows a path, and the bounds below allow 15 percent either way.
  for (uint32_t port = 0; port < 4000; ++port) {
    std::memcpy(k.bytes + 36, &port, sizeof port);
    ++counts[pc_fib_ipv6_loadshare_hash(0, 0, k.bytes, 0, kPaths)];
  }
  for (int c : counts) {
    EXPECT_GT(c, 850);
    EXPECT_LT(c, 1150);
  }
}

TEST_F(LoadShareHash, EveryKeyByteMatters) {
  auto keys = random_keys(64, 4);
  for (size_t byte = 0; byte < PC_FIB_FLOW_KEY_BYTES; ++byte) {
    int changed = 0;
    // Taken by value, so a flipped bit does not stay in the keys used for the next byte.
    for (auto k : keys) {
      // Among 2^20 paths an accidental match is about one in a million, so a byte that reaches the
      // hash changes nearly every answer.
      int before = pc_fib_ipv6_loadshare_hash(0, 0, k.bytes, 0, 1 << 20);
      k.bytes[byte] ^= 0x01;
      changed += pc_fib_ipv6_loadshare_hash(0, 0, k.bytes, 0, 1 << 20) != before;
    }
    EXPECT_GE(changed, 62) << "byte " << byte;
  }
}

TEST_F(LoadShareHash, ForcedAnswerIsReturnedAsIs) {
  FlowKey k = {};
  // With n = 3 the hash's own answers are 0 to 2, so a 3 can come only from the forced value.
  pt::force_hash_answer(3);
  EXPECT_EQ(pc_fib_ipv6_loadshare_hash(0, 0, k.bytes, 0, 3), 3);
  pt::clear_hash_answer();
  EXPECT_LT(pc_fib_ipv6_loadshare_hash(0, 0, k.bytes, 0, 3), 3);
}

}  // namespace
