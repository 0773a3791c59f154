// The batch record builders: what a client hands the library must carry no stray bytes, and an
// attribute that does not fit is refused rather than truncated.
#include <gtest/gtest.h>
#include <morva/records.h>

#include <cstring>

namespace {

const uint8_t kPrefix[16] = {0x20, 0x01, 0x0d, 0xb8};
const uint8_t kGateway[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

bool all_zero(const uint8_t (&bytes)[16]) {
  for (uint8_t b : bytes)
    if (b) return false;
  return true;
}

// Every byte becomes 0xA5, so a field, reserved byte or padding byte that a builder skips stays
// nonzero and fails the comparison instead of passing by luck.
template <class Rec>
void fill_with_garbage(Rec* rec) {
  std::memset(rec, 0xA5, sizeof *rec);
}

TEST(RouteRecords, DirectBuilderClearsEverythingItDoesNotSet) {
  morva_route_add_rec rec;
  fill_with_garbage(&rec);
  morva_route_add_direct(&rec, 7, kPrefix, 32, kGateway, 12, 110, 20);

  morva_route_add_rec expected;
  // The memcmp below covers the whole struct, padding included, so the expected record is zeroed
  // byte by byte before its fields are set.
  std::memset(&expected, 0, sizeof expected);
  expected.table_id = 7;
  std::memcpy(expected.prefix, kPrefix, 16);
  expected.prefix_len = 32;
  std::memcpy(expected.gateway, kGateway, 16);
  expected.iod = 12;
  expected.distance = 110;
  expected.metric = 20;
  // No argument carries this value; the direct builder fills it in itself.
  expected.nh_table_id = MORVA_NH_TABLE_IPV6;
  EXPECT_EQ(0, std::memcmp(&rec, &expected, sizeof rec));
}

TEST(RouteRecords, RecursiveBuilderNamesTheNextHopAndNoGateway) {
  morva_route_add_rec rec;
  fill_with_garbage(&rec);
  // The address goes in as the next hop to resolve, with its full 128-bit length. Gateway and
  // interface must come out zero although the record started as garbage.
  morva_route_add_recursive(&rec, 0, kPrefix, 48, kGateway, 200, 0);
  EXPECT_EQ(128, rec.rnh_len);
  EXPECT_EQ(0, std::memcmp(rec.rnh_addr, kGateway, 16));
  EXPECT_TRUE(all_zero(rec.gateway));
  EXPECT_EQ(0u, rec.iod);
}

TEST(RouteRecords, AttributeMustFitTheRecord) {
  morva_route_add_rec rec;
  // A null gateway is accepted here. The builder also clears the record, so attr_len starts at 0
  // before the refusals below.
  morva_route_add_direct(&rec, 0, kPrefix, 32, nullptr, 1, 1, 1);
  // One byte longer than the field, so the oversized call still names memory that exists.
  uint8_t value[MORVA_REC_ATTR_MAX + 1] = {1, 2, 3};
  // Return 0 means refused, and an empty attribute is refused just like one byte too many; exactly
  // MORVA_REC_ATTR_MAX bytes still fit.
  EXPECT_EQ(0, morva_route_add_attr(&rec, 5, value, 0));
  EXPECT_EQ(0, morva_route_add_attr(&rec, 5, value, MORVA_REC_ATTR_MAX + 1));
  EXPECT_EQ(0, rec.attr_len) << "a refused attribute leaves the record without one";
  EXPECT_EQ(1, morva_route_add_attr(&rec, 5, value, MORVA_REC_ATTR_MAX));
  EXPECT_EQ(MORVA_REC_ATTR_MAX, rec.attr_len);
  EXPECT_EQ(5, rec.attr_type);
}

TEST(RouteRecords, DeleteBuildersSetTheirScope) {
  morva_route_del_rec all;
  fill_with_garbage(&all);
  morva_route_del_all_paths(&all, 3, kPrefix, 32);
  EXPECT_EQ(MORVA_DEL_ALL_PATHS, all.scope);
  EXPECT_TRUE(all_zero(all.gateway));

  morva_route_del_rec one;
  fill_with_garbage(&one);
  morva_route_del_one_path(&one, 3, kPrefix, 32, kGateway, 9);
  EXPECT_EQ(MORVA_DEL_ONE_PATH, one.scope);
  EXPECT_EQ(9u, one.iod);
  // OR-ing the reserved words lets one comparison catch a leftover bit in either.
  EXPECT_EQ(0u, one.reserved_44[0] | one.reserved_44[1]);
}

TEST(RouteRecords, RnhAndModifyBuilders) {
  morva_rnh_rec rnh;
  fill_with_garbage(&rnh);
  // The cookie must come back unchanged, and the reserved bytes must lose their 0xA5 filling.
  morva_rnh_track(&rnh, 0, kGateway, 128, 0xC0FFEE);
  EXPECT_EQ(0xC0FFEEu, rnh.cookie);
  EXPECT_EQ(0, rnh.reserved_21[0] | rnh.reserved_21[1] | rnh.reserved_21[2]);

  morva_route_mod_rec mod;
  fill_with_garbage(&mod);
  morva_route_modify(&mod, 0, kPrefix, 32, MORVA_MOD_TAG, 77);
  EXPECT_EQ(MORVA_MOD_TAG, mod.field);
  EXPECT_EQ(77u, mod.value);
  EXPECT_EQ(0u, mod.reserved_28);
}

}  // namespace
