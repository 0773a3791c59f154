// Exact and longest-match lookups: which table answers, which covering route qualifies, and
// what the outputs receive.
#include <cstring>

#include "view/view_fixture.h"

namespace morva::testing {
namespace {

// Checks each lookup by pointer: a test adds routes through the fixture, keeps the pointers, calls
// start() and compares what the reader calls return with what it added. The usable helpers give a
// route a unicast path from one shared client, while a route added through add_route alone stays
// without a best path. Tables are filled before start(), and lookups made after it run under a
// ReadLock. Decoy routes in a second table or at another length show which table and which
// covering route gave the answer.
class RouteLookupTest : public ViewTest {
 protected:
  // Made on the first call and then reused, so the usable routes of one test share one owner.
  morva_pib* client() {
    if (!client_) client_ = add_client("ospf");
    return client_;
  }
  // A route with one unicast best path.
  morva_rte* usable(morva_tib* tib, const char* prefix, uint16_t flags = 0) {
    morva_rte* rte = add_route(tib, prefix);
    add_path(rte, client(), "fe80::1", 1, 1, 0, flags);
    return rte;
  }
  morva_rte* usable(const char* prefix, uint16_t flags = 0) {
    return usable(default_table(), prefix, flags);
  }

  // Null until client() is first called. The test framework builds a new fixture object for each
  // test, so no client carries over from one to the next.
  morva_pib* client_ = nullptr;
};

TEST_F(RouteLookupTest, ExactLookup) {
  morva_rte* rte = usable("2001:db8::/32");
  Prefix empty;
  ASSERT_TRUE(parse_prefix("2001:db8:1::/48", &empty));
  store().add_empty_leaf(default_table(), empty);
  start();
  ReadLock lock;
  Addr a = addr("2001:db8::");
  EXPECT_EQ(morva_get_route(kDefaultTableId, a.data(), 32), rte);
  // The address bits match at lengths 33 and 31 too, but an exact lookup neither falls back to the
  // covering /32 nor reaches down to it.
  EXPECT_EQ(morva_get_route(kDefaultTableId, a.data(), 33), nullptr);
  EXPECT_EQ(morva_get_route(kDefaultTableId, a.data(), 31), nullptr);
  Addr inner = addr("2001:db8:1::");
  EXPECT_EQ(morva_get_route(kDefaultTableId, inner.data(), 48), nullptr);  // leaf without route
  EXPECT_EQ(morva_get_route(77, a.data(), 32), nullptr);                   // no such table
}

TEST_F(RouteLookupTest, LookupsFailBeforeStartUp) {
  // This route would satisfy the three lookups below once started: it has length 0, covers every
  // address and is direct. The null answers therefore come from the missing start-up and not from
  // a missing route.
  usable("::/0", MORVA_NH_FLAG_DIRECT);
  Addr a = addr("2001:db8::1");
  EXPECT_EQ(morva_get_route(kDefaultTableId, a.data(), 0), nullptr);
  EXPECT_EQ(morva_get_best_route(kDefaultTableId, a.data(), nullptr, nullptr), nullptr);
  EXPECT_EQ(morva_get_best_direct_route(kDefaultTableId, a.data()), nullptr);
}

TEST_F(RouteLookupTest, TableWithoutRouteTreeAnswersNothing) {
  morva_tib* five = add_table(5, "five");
  // The route goes in before the tree is dropped, so the table itself stays known under id 5 and
  // what the lookups meet is a table with no tree.
  usable(five, "::/0", MORVA_NH_FLAG_DIRECT);
  ASSERT_TRUE(store().drop_route_tree(five));
  start();
  ReadLock lock;
  Addr a = addr("2001:db8::1");
  const uint8_t* key = nullptr;
  uint8_t len = 0;
  EXPECT_EQ(morva_get_route(5, a.data(), 0), nullptr);
  EXPECT_EQ(morva_get_best_route(5, a.data(), nullptr, nullptr), nullptr);
  // This lookup takes the table pointer instead of an id, so a null table is a case of its own,
  // tried on the next line.
  EXPECT_EQ(morva_get_best_unicast_route(five, a.data(), 128, &key, &len), nullptr);
  EXPECT_EQ(morva_get_best_unicast_route(nullptr, a.data(), 128, &key, &len), nullptr);
  EXPECT_EQ(morva_get_best_direct_route(5, a.data()), nullptr);
}

// Link-local addresses are answered from "default"/"base" whatever table is asked for; the
// neighbouring site-local range is not link-local.
TEST_F(RouteLookupTest, LinkLocalAddressesUseTheDefaultTable) {
  // Both tables get a route for both ranges, so a null answer cannot hide a wrong choice: the
  // returned pointer names the table that answered.
  morva_tib* five = add_table(5, "five", "red");
  morva_rte* default_ll = usable("fe80::/10");
  morva_rte* five_ll = usable(five, "fe80::/10");
  morva_rte* default_sl = usable("fec0::/10");
  morva_rte* five_sl = usable(five, "fec0::/10");
  start();
  ReadLock lock;
  struct Case {
    const char* address;
    morva_rte* expected;
  };
  // fe80::/10 runs up to febf:ffff:..., so the second address tests the upper end of the range.
  // fec0::1 first differs from it in the tenth bit and must stay with table 5.
  for (const Case& c :
       {Case{"fe80::1", default_ll}, Case{"febf:ffff::1", default_ll}, Case{"fec0::1", five_sl}}) {
    Addr a = addr(c.address);
    EXPECT_EQ(morva_get_best_route(5, a.data(), nullptr, nullptr), c.expected) << c.address;
  }
  (void)five_ll;
  (void)default_sl;
}

// A more specific route the server keeps without usable paths is passed over by every
// longest-match lookup.
TEST_F(RouteLookupTest, LongerRouteWithoutBestPathsIsPassedOver) {
  // Flagged direct so that this one route qualifies for the direct lookup as well as for the other
  // two.
  morva_rte* covering = usable("2001:db8::/64", MORVA_NH_FLAG_DIRECT);
  morva_rte* empty = add_route("2001:db8::1/128");
  // With a best path on either side the /128 would be a proper answer, and the checks below would
  // test nothing.
  ASSERT_EQ(empty->best_count + empty->mbest_count, 0);
  start();
  ReadLock lock;
  Addr a = addr("2001:db8::1");
  EXPECT_EQ(morva_get_best_route(kDefaultTableId, a.data(), nullptr, nullptr), covering);
  const uint8_t* key = nullptr;
  uint8_t len = 0;
  EXPECT_EQ(morva_get_best_unicast_route(default_table(), a.data(), 128, &key, &len), covering);
  EXPECT_EQ(morva_get_best_direct_route(kDefaultTableId, a.data()), covering);
  EXPECT_EQ(morva_get_route(kDefaultTableId, a.data(), 128), empty);
}

TEST_F(RouteLookupTest, DirectLookupNeedsADirectBestPath) {
  usable("2001:db8::/32");
  // The /32 is the longer match but has no direct path, so the search must go on up to this /16.
  morva_rte* direct = usable("2001::/16", MORVA_NH_FLAG_DIRECT);
  start();
  ReadLock lock;
  Addr in_both = addr("2001:db8::1");
  EXPECT_EQ(morva_get_best_direct_route(kDefaultTableId, in_both.data()), direct);
  Addr outside = addr("3001::1");
  EXPECT_EQ(morva_get_best_direct_route(kDefaultTableId, outside.data()), nullptr);
}

TEST_F(RouteLookupTest, DirectLookupIsNullWhenOnlyNonDirectRoutesCover) {
  usable("2001:db8::/32");
  usable("::/0");
  start();
  ReadLock lock;
  Addr a = addr("2001:db8::1");
  EXPECT_EQ(morva_get_best_direct_route(kDefaultTableId, a.data()), nullptr);
  // Shows that the address is covered, so the null above is due to the missing direct flag alone.
  EXPECT_NE(morva_get_best_route(kDefaultTableId, a.data(), nullptr, nullptr), nullptr);
}

TEST_F(RouteLookupTest, MulticastOnlyRouteIsBestButNotUnicast) {
  morva_rte* unicast = usable("2001:db8::/32");
  morva_pib* pim = add_client("pim", 0, MORVA_PIB_FLAG_MULTICAST);
  morva_rte* mcast_only = add_route("2001:db8:1::/48");
  add_path(mcast_only, pim, "fe80::2", 2);
  add_path(mcast_only, pim, "fe80::3", 3);
  // Both paths come from a client flagged multicast, so they count in mbest_count and leave
  // best_count at 0. That difference is what separates the two lookups below.
  ASSERT_EQ(mcast_only->best_count, 0);
  ASSERT_EQ(mcast_only->mbest_count, 2);
  start();
  ReadLock lock;
  Addr a = addr("2001:db8:1::5");
  EXPECT_EQ(morva_get_best_route(kDefaultTableId, a.data(), nullptr, nullptr), mcast_only);
  const uint8_t* key = nullptr;
  uint8_t len = 0;
  EXPECT_EQ(morva_get_best_unicast_route(default_table(), a.data(), 128, &key, &len), unicast);
  // The outputs describe the /32 that was returned, not the /48 passed over on the way.
  EXPECT_EQ(text(key), "2001:db8::");
  EXPECT_EQ(len, 32);
}

TEST_F(RouteLookupTest, BestRouteOutputsAreOptional) {
  morva_rte* rte = usable("2001:db8::/32");
  start();
  ReadLock lock;
  Addr a = addr("2001:db8::77");
  uint8_t prefix[MORVA_IPV6_LEN];
  uint8_t len = 0;
  EXPECT_EQ(morva_get_best_route(kDefaultTableId, a.data(), prefix, &len), rte);
  EXPECT_EQ(text(prefix), "2001:db8::");
  EXPECT_EQ(len, 32);
  // Cleared so that the 32 expected below has to come from the second call and not from the first.
  len = 0;
  EXPECT_EQ(morva_get_best_route(kDefaultTableId, a.data(), nullptr, &len), rte);
  EXPECT_EQ(len, 32);
  memset(prefix, 0, sizeof prefix);
  EXPECT_EQ(morva_get_best_route(kDefaultTableId, a.data(), prefix, nullptr), rte);
  EXPECT_EQ(text(prefix), "2001:db8::");
  EXPECT_EQ(morva_get_best_route(kDefaultTableId, a.data(), nullptr, nullptr), rte);
}

TEST_F(RouteLookupTest, BestRouteForAPrefixHonoursItsLength) {
  morva_rte* wide = usable("2001:db8::/32");
  morva_rte* narrow = usable("2001:db8:1::/48");
  start();
  ReadLock lock;
  Addr a = addr("2001:db8:1::");
  uint8_t len = 0;
  // The address bits match the /48 as well, but a /48 cannot cover a /40, so the answer is the
  // /32. At length 48 the equal prefix counts as covering.
  EXPECT_EQ(morva_get_best_route_for_prefix(kDefaultTableId, a.data(), 40, nullptr, &len), wide);
  EXPECT_EQ(len, 32);
  EXPECT_EQ(morva_get_best_route_for_prefix(kDefaultTableId, a.data(), 48, nullptr, &len), narrow);
  EXPECT_EQ(len, 48);
}

TEST_F(RouteLookupTest, UnicastLookupWritesNothingWithoutAMatch) {
  start();
  ReadLock lock;
  Addr a = addr("2001:db8::1");
  // Both outputs start with recognisable values, the address itself and 9, so any write by the
  // failed lookup would show.
  const uint8_t* key = a.data();
  uint8_t len = 9;
  EXPECT_EQ(morva_get_best_unicast_route(default_table(), a.data(), 128, &key, &len), nullptr);
  EXPECT_EQ(key, a.data());
  EXPECT_EQ(len, 9);
}

}  // namespace
}  // namespace morva::testing
