// Cursor walks over a route's best paths and over one client's paths.
#include <vector>

#include "paths/paths_fixture.h"

namespace morva::testing {
namespace {

// Drives the best-path walk to its end and collects the cursor after each successful call. The
// cursor and the remaining count together are the walk's whole state and belong to the caller, so
// a test can inspect them afterwards or set them to resume in the middle.
class BestWalkTest : public PathsFixture {
 protected:
  // Every path the best-path walk delivers, and the count byte after the final call.
  std::vector<morva_nh*> walk(const morva_rte* rte, int multicast, uint8_t* final_count = nullptr,
                              morva_nh** final_cursor = nullptr) {
    std::vector<morva_nh*> out;
    morva_nh* cursor = nullptr;
    // The start value does not matter to a walk begun with a null cursor, because the first call
    // loads the count from the route.
    uint8_t remaining = 0;
    // The count is a byte, so a proper walk ends before 300 calls. The limit turns an endless walk
    // into a failed comparison instead of a hang.
    for (int guard = 0; guard < 300; ++guard) {
      if (!morva_get_each_nh_data(rte, &cursor, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, &remaining, nullptr, multicast))
        break;
      out.push_back(cursor);
    }
    if (final_count) *final_count = remaining;
    if (final_cursor) *final_cursor = cursor;
    return out;
  }
};

TEST_F(BestWalkTest, TheCountBoundsTheWalkAndWrapsOnTheEndingCall) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* a = add_client("a");
  morva_nh* p1 = place(rte, a, direct("fe80::1", 1));
  morva_nh* p2 = place(rte, a, direct("fe80::2", 2));
  morva_nh* p3 = place(rte, a, direct("fe80::3", 3));
  counts(rte, 2);
  uint8_t count = 0;
  morva_nh* cursor = nullptr;
  // With a count of 2, delivering p1 leaves 1 and delivering p2 leaves 0. The third call moves on
  // to p3, finds 0, wraps the byte to 255 and returns 0, so neither value may be used after the
  // end.
  EXPECT_EQ(walk(rte, 0, &count, &cursor), (std::vector<morva_nh*>{p1, p2}));
  EXPECT_EQ(count, 255);  // the ending call found the count at 0
  EXPECT_EQ(cursor, p3);  // and had already moved on
}

TEST_F(BestWalkTest, SteppedOverPathsDoNotUseUpTheCount) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* a = add_client("a");
  place(rte, a, direct("fe80::1", 1, MORVA_NH_FLAG_STEPPED_OVER));
  morva_nh* b = place(rte, a, direct("fe80::2", 2));
  morva_nh* c = place(rte, a, direct("fe80::3", 3));
  counts(rte, 2);
  // If the stepped-over path used up one of the two counts, the walk would stop after b and lose
  // c.
  EXPECT_EQ(walk(rte, 0), (std::vector<morva_nh*>{b, c}));
}

TEST_F(BestWalkTest, MulticastWalkOfAnEmptyListClearsTheCursor) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* a = add_client("a");
  place(rte, a, direct("fe80::1", 1));
  // The multicast count claims one best path although nothing is on that list, so the walk has to
  // end on the empty list and not rely on the count.
  counts(rte, 1, 1);
  morva_nh* cursor = nullptr;
  EXPECT_TRUE(walk(rte, 1, nullptr, &cursor).empty());
  EXPECT_EQ(cursor, nullptr);
}

TEST_F(BestWalkTest, DeliversDirectAndRecursivePathData) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* a = add_client("a");
  store::PathSpec d = direct("fe80::1", 4, MORVA_NH_FLAG_HELD);
  d.nh_attr = 0xA77;
  d.distance = 20;
  d.metric = 300;
  place(rte, a, d);
  place(rte, a, recursive("2001:db8:99::1"));
  counts(rte, 2);
  morva_nh* cursor = nullptr;
  uint8_t remaining = 0;
  addr16 gw{};
  uint32_t iod = 0, attr = 0, metric = 0, held = 0;
  uint8_t distance = 0;
  morva_pib* owner = nullptr;
  ASSERT_EQ(morva_get_each_nh_data(rte, &cursor, gw.data(), &iod, &attr, &distance, &metric, &held,
                                   &remaining, &owner, 0),
            1);
  EXPECT_EQ(gw, ip("fe80::1"));
  EXPECT_EQ(iod, 4u);
  EXPECT_EQ(attr, 0xA77u);
  EXPECT_EQ(distance, 20);
  EXPECT_EQ(metric, 300u);
  EXPECT_EQ(held, MORVA_NH_FLAG_HELD);
  EXPECT_EQ(owner, a);
  ASSERT_EQ(morva_get_each_nh_data(rte, &cursor, gw.data(), &iod, nullptr, nullptr, nullptr, &held,
                                   &remaining, nullptr, 0),
            1);
  // A recursive path reports its configured next hop as the gateway, with interface 0 as long as
  // nothing resolves it.
  EXPECT_EQ(gw, ip("2001:db8:99::1"));
  EXPECT_EQ(iod, 0u);  // unresolved
  // The flag from the first path has been overwritten with 0, so the output can be reused from
  // call to call without clearing it.
  EXPECT_EQ(held, 0u);
  resolve("2001:db8:99::1", "fe80::9", 9);
  // Rebuilds the state right after the first delivery, with the cursor on the first path and one
  // path remaining, so that the next call delivers the recursive path again.
  cursor = list_paths(rte)[0];
  remaining = 1;
  ASSERT_EQ(morva_get_each_nh_data(rte, &cursor, gw.data(), &iod, nullptr, nullptr, nullptr,
                                   nullptr, &remaining, nullptr, 0),
            1);
  EXPECT_EQ(iod, 9u);
}

// Walks the paths one client placed on a route. No count is passed in or out: the walk depends on
// the cursor alone and also delivers paths that are not among the best.
class ClientWalkTest : public PathsFixture {
 protected:
  std::vector<morva_nh*> walk(const morva_pib* pib, const morva_rte* rte) {
    std::vector<morva_nh*> out;
    morva_nh* cursor = nullptr;
    for (int guard = 0; guard < 300; ++guard) {
      // Remembered because the ending call must leave the cursor on the last delivered path,
      // whereas the best-path walk moves it on.
      morva_nh* before = cursor;
      if (!morva_get_each_nh_data_for_pib_v2(pib, rte, &cursor, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr)) {
        EXPECT_EQ(cursor, before);  // the end leaves the cursor alone
        break;
      }
      out.push_back(cursor);
    }
    return out;
  }
};

TEST_F(ClientWalkTest, OnlyTheClientsPathsBestOrNot) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* a = add_client("a");
  morva_pib* b = add_client("b");
  morva_pib* nobody = add_client("nobody");
  morva_nh* p1 = place(rte, a, direct("fe80::1", 1, MORVA_NH_FLAG_STEPPED_OVER));
  place(rte, b, direct("fe80::2", 2));
  morva_nh* p3 = place(rte, a, direct("fe80::3", 3));
  counts(rte, 1);
  // p1 is stepped over and p3 lies beyond the best count of 1, yet both are delivered. Only the
  // path of client b is left out.
  EXPECT_EQ(walk(a, rte), (std::vector<morva_nh*>{p1, p3}));
  EXPECT_TRUE(walk(nobody, rte).empty());
}

TEST_F(ClientWalkTest, TablePathsIntoTheSameTableAreOneNextHop) {
  struct step {
    uint16_t flags;
    int32_t table;
  };
  struct kase {
    const char* what;
    std::vector<step> steps;
    std::vector<int> delivered;
  };
  // A table path is skipped when its table equals that of the path before it. A plain path counts
  // as table 0 whatever its own table id says: after a plain path with id 7, a path into table 0
  // is skipped and one into table 7 is delivered.
  const kase cases[] = {
      {"same table after a table path", {{MORVA_NH_FLAG_TABLE, 7}, {MORVA_NH_FLAG_TABLE, 7}}, {0}},
      {"other table", {{MORVA_NH_FLAG_TABLE, 7}, {MORVA_NH_FLAG_TABLE, 8}}, {0, 1}},
      {"table 0 after a plain path", {{0, 7}, {MORVA_NH_FLAG_TABLE, 0}}, {0}},
      {"table 7 after a plain path", {{0, 7}, {MORVA_NH_FLAG_TABLE, 7}}, {0, 1}},
  };
  int n = 0;
  for (const kase& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case gets its own prefix and client, so paths from earlier cases cannot appear in its
    // walk.
    std::string prefix = "2001:db8:" + std::to_string(++n) + "::/48";
    morva_rte* rte = add_route(prefix.c_str());
    morva_pib* pib = add_client(("c" + std::to_string(n)).c_str());
    std::vector<morva_nh*> placed;
    for (const step& s : k.steps) {
      store::PathSpec spec = direct("fe80::1", 1, s.flags);
      spec.nh_table_id = s.table;
      placed.push_back(place(rte, pib, spec));
    }
    std::vector<morva_nh*> expected;
    for (int i : k.delivered) expected.push_back(placed[i]);
    EXPECT_EQ(walk(pib, rte), expected);
  }
}

TEST_F(ClientWalkTest, DeliveryByKindOfPath) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* a = add_client("a");
  store::PathSpec table = direct("fe80::5", 5, MORVA_NH_FLAG_TABLE);
  table.nh_table_id = 12;
  store::PathSpec rec = recursive("2001:db8:99::1");
  rec.rnh_prefix_len = 64;
  rec.recursive_byte = 0x5A;
  rec.link_bw = 1000;
  place(rte, a, table);
  place(rte, a, rec);
  place(rte, a, direct("fe80::6", 6, MORVA_NH_FLAG_HELD));
  resolve("2001:db8:99::1", "fe80::9", 9);

  struct out {
    addr16 gw, rnh;
    int32_t table = 0;
    uint32_t iod = 0xEE, held = 0xEE;
    uint16_t flags = 0;
    uint8_t rnh_len = 0xEE, rbyte = 0xEE;
  } o;
  morva_nh* cursor = nullptr;
  auto next = [&] {
    // Refilled before each call, so that zeroes seen afterwards were written by that call.
    o.gw.fill(0xEE);
    o.rnh.fill(0xEE);
    return morva_get_each_nh_data_for_pib_v2(a, rte, &cursor, o.gw.data(), &o.table, &o.iod,
                                             &o.flags, nullptr, nullptr, nullptr, nullptr,
                                             o.rnh.data(), &o.rnh_len, &o.held, &o.rbyte);
  };
  ASSERT_EQ(next(), 1);
  // A path into another table hides its own gateway fe80::5 and interface 5. Both are reported as
  // zero, and the table id and flag tell where to go on.
  EXPECT_EQ(o.gw, addr16{});
  EXPECT_EQ(o.iod, 0u);
  EXPECT_EQ(o.rnh, addr16{});
  EXPECT_EQ(o.table, 12);
  EXPECT_EQ(o.flags, MORVA_NH_FLAG_TABLE);
  ASSERT_EQ(next(), 1);
  // The recursive next hop appears both as the gateway and as the recursive address. The interface
  // is 0 even though the next hop is resolved, where the best-path walk would report 9.
  EXPECT_EQ(o.gw, ip("2001:db8:99::1"));
  EXPECT_EQ(o.iod, 0u);  // resolved or not
  EXPECT_EQ(o.rnh, ip("2001:db8:99::1"));
  EXPECT_EQ(o.rnh_len, 64);
  EXPECT_EQ(o.rbyte, 0x5A);
  ASSERT_EQ(next(), 1);
  EXPECT_EQ(o.gw, ip("fe80::6"));
  EXPECT_EQ(o.iod, 6u);
  EXPECT_EQ(o.held, MORVA_NH_FLAG_HELD);
  // Written as 0 for a path that is not recursive, replacing the 0x5A of the call before.
  EXPECT_EQ(o.rbyte, 0);
  EXPECT_EQ(next(), 0);

  cursor = nullptr;
  uint32_t bw = 0;
  ASSERT_EQ(morva_get_nh_data_link_bw(a, rte, &cursor, &bw), 1);
  // The second call steps from the table path to the recursive one, the path whose bandwidth was
  // set to 1000.
  ASSERT_EQ(morva_get_nh_data_link_bw(a, rte, &cursor, &bw), 1);
  EXPECT_EQ(bw, 1000u);
}

// The older form is the same walk with the same outputs, only without the recursive byte.
TEST_F(ClientWalkTest, TheFormWithoutTheRecursiveByteWalksAndDeliversAlike) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* a = add_client("a");
  morva_pib* b = add_client("b");
  store::PathSpec rec = recursive("2001:db8:99::1");
  rec.rnh_prefix_len = 64;
  rec.recursive_byte = 0x5A;
  rec.metric = 30;
  rec.distance = 200;
  morva_nh* p1 = place(rte, a, rec);
  // Sits between the two paths of client a, so the walk has to step over it to get from p1 to p3.
  place(rte, b, direct("fe80::2", 2));
  morva_nh* p3 = place(rte, a, direct("fe80::3", 3, MORVA_NH_FLAG_HELD));

  addr16 gw, rnh;
  int32_t table = 0;
  uint32_t iod = 0xEE, metric = 0, held = 0xEE;
  uint8_t distance = 0, rnh_len = 0xEE;
  morva_nh* cursor = nullptr;
  auto next = [&] {
    gw.fill(0xEE);
    rnh.fill(0xEE);
    return morva_get_each_nh_data_for_pib(a, rte, &cursor, gw.data(), &table, &iod, nullptr,
                                          nullptr, nullptr, &distance, &metric, rnh.data(),
                                          &rnh_len, &held);
  };
  ASSERT_EQ(next(), 1);
  EXPECT_EQ(cursor, p1);
  EXPECT_EQ(gw, ip("2001:db8:99::1"));
  EXPECT_EQ(iod, 0u);
  EXPECT_EQ(rnh, ip("2001:db8:99::1"));
  EXPECT_EQ(rnh_len, 64);
  EXPECT_EQ(distance, 200);
  EXPECT_EQ(metric, 30u);
  ASSERT_EQ(next(), 1);
  EXPECT_EQ(cursor, p3);
  EXPECT_EQ(gw, ip("fe80::3"));
  EXPECT_EQ(iod, 3u);
  // The recursive address is zeroed for a direct path and does not keep its 0xEE fill.
  EXPECT_EQ(rnh, addr16{});
  EXPECT_EQ(held, MORVA_NH_FLAG_HELD);
  EXPECT_EQ(next(), 0);
  // The end leaves the cursor on the last delivered path, as in the newer form.
  EXPECT_EQ(cursor, p3);
}

TEST_F(ClientWalkTest, MulticastClientsWalkTheMulticastList) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* m = add_client("m", 0, MORVA_PIB_FLAG_MULTICAST);
  // Placed by the same client but on the unicast list, so the walk of a multicast client must not
  // deliver it.
  place(rte, m, direct("fe80::1", 1));
  morva_nh* on_mpaths = place(rte, m, direct("fe80::2", 2), /*multicast=*/true);
  EXPECT_EQ(walk(m, rte), (std::vector<morva_nh*>{on_mpaths}));
}

TEST_F(ClientWalkTest, BeforeStartUpEveryWalkRefuses) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* a = add_client("a");
  place(rte, a, direct("fe80::1", 1));
  counts(rte, 1);
  morva_api_close();
  morva_nh* cursor = nullptr;
  uint8_t remaining = 0;
  EXPECT_EQ(morva_get_each_nh_data(rte, &cursor, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, &remaining, nullptr, 0),
            0);
  // walk() also checks that the refused call leaves the cursor unchanged.
  EXPECT_TRUE(walk(a, rte).empty());
  EXPECT_EQ(morva_get_nh_data_link_bw(a, rte, &cursor, nullptr), 0);
  ASSERT_TRUE(post_gate());
  ASSERT_EQ(morva_api_init(), 1);
}

}  // namespace
}  // namespace morva::testing
