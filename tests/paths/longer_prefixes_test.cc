// The more-specific test: does a usable best path exist from a prefix on.
#include "paths/paths_fixture.h"

namespace morva::testing {
namespace {

// Asks whether a prefix covers a route with a usable best path, where skip_discard decides if
// discard paths count. The tests vary path type, best-path counts and table state while mostly
// asking about the same /32.
class MoreSpecificTest : public PathsFixture {
 protected:
  int unicast(const char* addr, uint32_t len, int skip_discard, uint32_t table = kDefaultTableId) {
    return morva_unicast_more_specific(table, ip(addr).data(), len, skip_discard);
  }
};

TEST_F(MoreSpecificTest, DiscardOnlyRoutesCountOnlyWithoutSkipDiscard) {
  morva_pib* a = add_client("a");
  morva_rte* rte = add_route("2001:db8:1::/48");
  store::PathSpec discard = direct("::", 0);
  discard.route_type = MORVA_ROUTE_TYPE_DISCARD;
  place(rte, a, discard);
  counts(rte, 1);
  EXPECT_EQ(unicast("2001:db8::", 32, 1), 0);
  EXPECT_EQ(unicast("2001:db8::", 32, 0), 1);
  place(rte, a, direct("fe80::1", 1));
  // Raising the count to 2 brings the new path in among the best paths. One path that is not a
  // discard is then enough to turn the answer to 1.
  counts(rte, 2);
  EXPECT_EQ(unicast("2001:db8::", 32, 1), 1);
}

TEST_F(MoreSpecificTest, LeavesWithoutRoutesOrBestPathsDoNotCount) {
  morva_pib* a = add_client("a");
  {
    // The inner block ends the write guard before the lookup runs.
    auto guard = write_guard();
    store::Prefix p;
    ASSERT_TRUE(store::parse_prefix("2001:db8:1::/48", &p));
    ASSERT_NE(store().add_empty_leaf(default_table(), p), nullptr);
  }
  morva_rte* rte = add_route("2001:db8:2::/48");
  place(rte, a, direct("fe80::1", 1));
  counts(rte, 0);
  // Discard paths are allowed here, so the 0 comes from the empty leaf and from the best-path
  // count of 0, even though the second route does hold a path.
  EXPECT_EQ(unicast("2001:db8::", 32, 0), 0);
}

TEST_F(MoreSpecificTest, MulticastTestFallsBackToUnicastBestPaths) {
  morva_pib* a = add_client("a");
  morva_rte* rte = add_route("2001:db8:1::/48");
  place(rte, a, direct("fe80::1", 1));
  // One unicast and no multicast best path: the multicast question is answered from the unicast
  // path.
  counts(rte, 1, 0);
  EXPECT_EQ(morva_multicast_more_specific(kDefaultTableId, ip("2001:db8::").data(), 32, 1), 1);
  // With multicast best paths, only those count: here a discard one.
  store::PathSpec discard = direct("::", 0);
  discard.route_type = MORVA_ROUTE_TYPE_DISCARD;
  place(rte, a, discard, /*multicast=*/true);
  counts(rte, 1, 1);
  EXPECT_EQ(morva_multicast_more_specific(kDefaultTableId, ip("2001:db8::").data(), 32, 1), 0);
  // The unicast path is still there and usable, which shows that the 0 above came from not falling
  // back once a multicast best path exists.
  EXPECT_EQ(unicast("2001:db8::", 32, 1), 1);
}

TEST_F(MoreSpecificTest, NoTableNoTreeOrNoStartUpAnswerZeroAndLeaveTheLockFree) {
  EXPECT_EQ(unicast("2001:db8::", 32, 0, 404), 0);
  morva_tib* bare = add_table(405, "bare");
  {
    auto guard = write_guard();
    // Table 405 exists but has lost its tree, a different early exit from table 404, which was not
    // added.
    ASSERT_TRUE(store().drop_route_tree(bare));
  }
  EXPECT_EQ(unicast("2001:db8::", 32, 0, 405), 0);
  // Checks that the early exits give the read lock back.
  EXPECT_FALSE(tsp_lock_have_rdlock(morva_clt.lock));
  morva_api_close();
  platform_test::clear_lock_events();
  EXPECT_EQ(unicast("2001:db8::", 32, 0), 0);
  EXPECT_EQ(platform_test::lock_events(), "");
  ASSERT_TRUE(post_gate());
  ASSERT_EQ(morva_api_init(), 1);
}

}  // namespace
}  // namespace morva::testing
