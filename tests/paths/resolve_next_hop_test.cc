// Resolution of a next-hop address: which route answers, which path, and what is reported.
#include "paths/paths_fixture.h"

namespace morva::testing {
namespace {

// Builds small routes by hand and asks morva_resolve_next_hop which of them answers for an
// address, and with what. resolve_addr turns the text into a prefix argument, makes the call and
// hands back the result code together with the three outputs, so a case can compare them in one
// place. Cases that need a route place its paths first and then set the best count, because
// placing a path leaves the counts alone.
class ResolveNextHopTest : public PathsFixture {
 protected:
  struct answer {
    int ok;
    // The 0xEE patterns match no answer expected below, so an output that the call leaves
    // unwritten fails its comparison.
    uint32_t iod = 0xEEEEEEEE;
    addr16 gateway{};
    uint32_t table = 0xEEEEEEEE;
  };
  answer resolve_addr(const char* text, uint8_t length = 128, uint32_t table = kDefaultTableId) {
    morva_prefix_arg arg{};
    auto a = ip(text);
    std::memcpy(arg.addr, a.data(), a.size());
    arg.length = length;
    answer out{};
    out.gateway.fill(0xEE);
    out.ok = morva_resolve_next_hop(table, &arg, &out.iod, out.gateway.data(), &out.table);
    return out;
  }
};

TEST_F(ResolveNextHopTest, RefusesNullAndLinkLocalWithoutTakingTheLock) {
  morva_pib* a = add_client("a");
  // Both routes cover the link-local queries below, so a 0 there comes from the refusal and not
  // from a lookup that found nothing.
  for (const char* prefix : {"fe80::/10", "::/0"}) {
    morva_rte* rte = add_route(prefix);
    place(rte, a, direct("2001:db8::1", 1));
    counts(rte, 1);
  }
  // Building the routes takes the write lock, so the record is emptied here to hold only what the
  // refused calls do.
  platform_test::clear_lock_events();
  EXPECT_EQ(morva_resolve_next_hop(kDefaultTableId, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(resolve_addr("fe80::1").ok, 0);
  // febf::1 still shares its first ten bits with fe80::, so it tests the upper end of the /10.
  EXPECT_EQ(resolve_addr("febf::1").ok, 0);
  EXPECT_EQ(platform_test::lock_events(), "");
  // fec0::/10 is outside the link-local range and is looked up (here through the default route).
  EXPECT_EQ(resolve_addr("fec0::1").ok, 1);
}

TEST_F(ResolveNextHopTest, UnknownTableOrTableWithoutTreeFails) {
  EXPECT_EQ(resolve_addr("2001:db8::1", 128, 77).ok, 0);
  morva_tib* bare = add_table(78, "bare");
  {
    // The inner scope releases the write lock before the lookup below asks for the lock.
    auto guard = write_guard();
    ASSERT_TRUE(store().drop_route_tree(bare));
  }
  EXPECT_EQ(resolve_addr("2001:db8::1", 128, 78).ok, 0);
  EXPECT_FALSE(tsp_lock_have_rdlock(morva_clt.lock));
}

TEST_F(ResolveNextHopTest, PrefixLengthBoundsTheLookup) {
  morva_pib* a = add_client("a");
  morva_rte* rte = add_route("2001:db8:1::/64");
  place(rte, a, direct("2001:db8::64", 64));
  counts(rte, 1);
  // The length caps how specific the matching route may be: 48 is too short for the /64, while 64
  // just admits it.
  EXPECT_EQ(resolve_addr("2001:db8:1::5", 48).ok, 0);
  answer got = resolve_addr("2001:db8:1::5", 64);
  EXPECT_EQ(got.ok, 1);
  EXPECT_EQ(got.iod, 64u);
}

TEST_F(ResolveNextHopTest, RoutesWithAnIpv4BestNextHopAreNotResolved) {
  morva_pib* a = add_client("a");
  morva_rte* rte = add_route("2001:db8::/32");
  place(rte, a, direct("2001:db8::1", 1));
  store::PathSpec v4 = direct("::", 2);
  // The first path could answer alone; this second one lies within the best count of 2 and makes
  // the whole route fail.
  v4.nh_table_id = 0;
  place(rte, a, v4);
  counts(rte, 2);
  EXPECT_EQ(resolve_addr("2001:db8::5").ok, 0);
}

TEST_F(ResolveNextHopTest, DiscardPathsArePassedOver) {
  morva_pib* a = add_client("a");
  morva_rte* rte = add_route("2001:db8::/32");
  for (uint32_t iod : {1u, 2u, 3u}) {
    store::PathSpec spec = direct("2001:db8::1", iod);
    // The discard path is first in the list, so an answer of 2 shows that the walk goes on to the
    // next best path in order.
    spec.route_type = iod == 1 ? MORVA_ROUTE_TYPE_DISCARD : 0;
    place(rte, a, spec);
  }
  counts(rte, 3);
  EXPECT_EQ(resolve_addr("2001:db8::5").iod, 2u);
  edit([&] {
    for (morva_nh* nh : list_paths(rte)) nh->route_type = MORVA_ROUTE_TYPE_DISCARD;
  });
  EXPECT_EQ(resolve_addr("2001:db8::5").ok, 0);
}

TEST_F(ResolveNextHopTest, DirectPathsReportTheirOwnGatewayOrTheAddressOfAnAttachedRoute) {
  morva_pib* a = add_client("a");
  morva_rte* rte = add_route("2001:db8::/32");
  place(rte, a, direct("2001:db8::1", 4));
  counts(rte, 1);
  answer got = resolve_addr("2001:db8::5");
  EXPECT_EQ(got.gateway, ip("2001:db8::1"));
  EXPECT_EQ(got.iod, 4u);
  EXPECT_EQ(got.table, static_cast<uint32_t>(store::kNhTableIpv6));
  // An attached route reaches the destination directly, so the queried 2001:db8::5 is reported in
  // place of the stored gateway 2001:db8::1.
  edit([&] { list_paths(rte)[0]->flags |= MORVA_NH_FLAG_ATTACHED; });
  EXPECT_EQ(resolve_addr("2001:db8::5").gateway, ip("2001:db8::5"));
}

TEST_F(ResolveNextHopTest, RecursivePathsReportTheirResolutionAndTheNextHopsTable) {
  morva_pib* a = add_client("a");
  add_table(9, "other");
  morva_rte* rte = add_route("2001:db8::/32");
  store::PathSpec spec = recursive("2001:db8:99::1", 9);
  // This differs from the table of the next hop entry on purpose: the reported 9 must come from
  // the entry, not from the path.
  spec.nh_table_id = -5;
  place(rte, a, spec);
  counts(rte, 1);
  resolve("2001:db8:99::1", "fe80::9", 19, 9);
  answer got = resolve_addr("2001:db8::5");
  ASSERT_EQ(got.ok, 1);
  EXPECT_EQ(got.iod, 19u);
  EXPECT_EQ(got.gateway, ip("fe80::9"));
  EXPECT_EQ(got.table, 9u);
  morva_prefix_arg arg{};
  std::memcpy(arg.addr, ip("2001:db8::5").data(), 16);
  arg.length = 128;
  // The three outputs are optional, and leaving them out does not change the result.
  EXPECT_EQ(morva_resolve_next_hop(kDefaultTableId, &arg, nullptr, nullptr, nullptr), 1);
}

}  // namespace
}  // namespace morva::testing
