/*
 * Checks that the public header gives C and C++ the same morva_rte size, and that its accessors
 * for links, split 64-bit values and leaf bytes agree with the raw memory layout.
 */
#include <gtest/gtest.h>
#include <morva/morva.h>

extern "C" int morva_test_header_compiles_as_c(void);

TEST(PublicHeader, CompilesAsCAndCxx) {
  // The C side adds 1 to its sizeof when morva_clt.no_lock is set, so equality also needs that
  // flag clear.
  EXPECT_EQ(morva_test_header_compiles_as_c(), int(sizeof(morva_rte)));
}

TEST(Layout, LinksRoundTripThroughTheOneConversion) {
  auto* p = reinterpret_cast<morva_rte*>(uintptr_t{0x10002000});
  EXPECT_EQ(morva_ptr_link(p), 0x10002000u);
  EXPECT_EQ(morva_link_to<morva_rte>(0x10002000u), p);
  EXPECT_EQ(morva_link_ptr(0), nullptr);
}

TEST(Layout, HighWordFirstValues) {
  morva_pib pib{};
  morva_pib_set_sender_epid(&pib, 0x0102030405060708ull);
  EXPECT_EQ(pib.sender_epid_words[0], 0x01020304u);
  EXPECT_EQ(pib.sender_epid_words[1], 0x05060708u);
  EXPECT_EQ(morva_pib_sender_epid(&pib), 0x0102030405060708ull);
  morva_nib nib{};
  // Bit 32 is the lowest bit of the high word, so word 0 reads 1.
  morva_nib_set_redist_mask(&nib, 1ull << 32);
  EXPECT_EQ(nib.redist_mask_words[0], 1u);
  EXPECT_EQ(nib.redist_mask_words[1], 0u);
  EXPECT_EQ(morva_nib_redist_mask(&nib), 1ull << 32);
}

TEST(Layout, LeafFieldsAtOddOffsets) {
  alignas(8) uint8_t leaf[40] = {};
  uint32_t route = 0x20000040;
  uint16_t len = 48;
  memcpy(leaf + 12, &route, 4);
  memcpy(leaf + 16, &len, 2);
  leaf[19] = 0x20;
  leaf[20] = 0x01;
  EXPECT_EQ(morva_leaf_route(leaf), route);
  EXPECT_EQ(morva_leaf_len(leaf), 48);
  EXPECT_EQ(morva_leaf_key(leaf)[0], 0x20);
  EXPECT_EQ(morva_leaf_key(leaf)[1], 0x01);
}
