// The walks over a table, the own-routes test, first/next, and the route count.
#include <cstring>
#include <string>
#include <vector>

#include "platform/testing/platform_test.h"
#include "platform/tree/patricia.h"
#include "support/forked_child.h"
#include "support/torn_tree.h"
#include "view/view_fixture.h"

namespace morva::testing {
namespace {

// Runs the visiting calls with one visitor, record, which logs every leaf it is handed into a
// Seen; the tests then compare that log with the prefixes they expect. RouteWalkTest supplies
// three clients, two on the unicast side and one on the multicast side, so that the own-routes
// argument can be tried with 0 and 1. Tables are filled before start(), since the calls answer
// nothing until then. Lock state and lock counts are checked as well, because the walks take and
// release the read lock themselves.
struct Seen {
  std::vector<std::string> prefixes;  // "addr/len", "-" route when the leaf had none
  int stop_after = 0;                 // nonzero: the visitor ends the walk on this many
  bool lock_held = true;
};

// The leaf is logged before the stop test, so the leaf that ends the walk is part of the log:
// stop_after 3 leaves three entries. A stop_after of 0 makes the result 0 on each visit, and the
// walk runs to its end.
int record(morva_rte* rte, const uint8_t* prefix, uint8_t length, void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  seen->prefixes.push_back(text(prefix) + "/" + std::to_string(length) + (rte ? "" : " -"));
  // Tested here because the hold matters while the visitor runs. The flag is cleared and not set
  // again, so a single visit without the lock is enough to fail the test.
  if (!morva_have_rdlock_inline()) seen->lock_held = false;
  return seen->stop_after && static_cast<int>(seen->prefixes.size()) >= seen->stop_after;
}

using Prefixes = std::vector<std::string>;

class RouteWalkTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    ucast_ = add_client("ospf");
    mcast_ = add_client("pim", 0, MORVA_PIB_FLAG_MULTICAST);
    other_ = add_client("bgp");
  }
  // The owner decides the side: a path from mcast_ lands on the multicast side, one from the other
  // two clients on the unicast side.
  morva_rte* route(const char* prefix, morva_pib* owner) {
    morva_rte* rte = add_route(prefix);
    add_path(rte, owner, "fe80::1", 1);
    return rte;
  }
  // A failed ASSERT returns from this helper but not from the calling test, which goes on with the
  // failure recorded.
  void empty_leaf(const char* prefix) {
    Prefix p;
    ASSERT_TRUE(parse_prefix(prefix, &p));
    ASSERT_NE(store().add_empty_leaf(default_table(), p), nullptr);
  }

  morva_pib* ucast_ = nullptr;
  morva_pib* mcast_ = nullptr;
  morva_pib* other_ = nullptr;
};

// A covering prefix comes before the longer ones inside it. The leaf without a route is visited
// too, with a null route, so a visitor must be ready for that.
TEST_F(RouteWalkTest, EveryLeafInPrefixOrderIncludingOneWithoutARoute) {
  route("2001:db8::/32", ucast_);
  route("2001:db8:1::/48", other_);
  empty_leaf("2001:db8:2::/48");
  route("3001::/16", mcast_);
  start();
  Seen seen;
  morva_get_each_route(ucast_, kDefaultTableId, 0, record, &seen);
  EXPECT_EQ(seen.prefixes,
            (Prefixes{"2001:db8::/32", "2001:db8:1::/48", "2001:db8:2::/48 -", "3001::/16"}));
  EXPECT_TRUE(seen.lock_held);
  EXPECT_EQ(morva_have_rdlock_inline(), 0) << "the walk left the lock held";
}

// Own routes: the contribution is looked for on the side the client's block names.
TEST_F(RouteWalkTest, OwnRoutesOnBothSides) {
  route("2001:db8::/32", ucast_);
  // This route has a unicast contribution from other_ and a multicast one from mcast_. The walk
  // for ucast_ must skip it, and the walk for mcast_ must find it although its unicast side
  // belongs to someone else.
  morva_rte* shared = route("2001:db8:1::/48", other_);
  add_path(shared, mcast_, "fe80::2", 2);
  route("2001:db8:2::/48", mcast_);
  route("2001:db8:3::/48", ucast_);
  // A leaf without a route has no contributions, so neither own-routes walk reports it, unlike the
  // walk over every leaf.
  empty_leaf("2001:db8:4::/48");
  start();
  Seen unicast;
  morva_get_each_route(ucast_, kDefaultTableId, 1, record, &unicast);
  EXPECT_EQ(unicast.prefixes, (Prefixes{"2001:db8::/32", "2001:db8:3::/48"}));
  Seen multicast;
  morva_get_each_route(mcast_, kDefaultTableId, 1, record, &multicast);
  EXPECT_EQ(multicast.prefixes, (Prefixes{"2001:db8:1::/48", "2001:db8:2::/48"}));
}

TEST_F(RouteWalkTest, OwnRoutesOfAClientWithoutABlockInTheTable) {
  // This client never adds a path, so it has no block in the default table and the own-routes walk
  // has nothing to match.
  morva_pib* idle = add_client("idle");
  route("2001:db8::/32", ucast_);
  start();
  Seen seen;
  morva_get_each_route(idle, kDefaultTableId, 1, record, &seen);
  EXPECT_TRUE(seen.prefixes.empty());
}

TEST_F(RouteWalkTest, VisitorEndsTheWalk) {
  for (const char* p : {"2001:db8::/32", "2001:db9::/32", "2001:dba::/32", "2001:dbb::/32"}) {
    route(p, ucast_);
  }
  start();
  Seen seen;
  seen.stop_after = 3;
  morva_get_each_route(ucast_, kDefaultTableId, 0, record, &seen);
  EXPECT_EQ(seen.prefixes.size(), 3u);
}

TEST_F(RouteWalkTest, WalksRefuseBadArguments) {
  route("2001:db8::/32", ucast_);
  // A zeroed block on the stack: the pointer is not null, but it does not lie in the shared
  // segment, and the calls must refuse it.
  morva_pib outside{};
  Seen seen;
  Addr a = addr("2001:db8::");
  // Every argument is good here and the table holds a route, so start-up is the one thing missing.
  // Any visit by this or a later call would show in the shared log.
  morva_get_each_route(ucast_, kDefaultTableId, 0, record, &seen);  // before start-up
  start();
  morva_get_each_route(nullptr, kDefaultTableId, 0, record, &seen);
  morva_get_each_route(&outside, kDefaultTableId, 0, record, &seen);
  morva_get_each_route(ucast_, 77, 0, record, &seen);
  morva_get_each_route(ucast_, kDefaultTableId, 0, nullptr, &seen);
  morva_get_each_route_after_prefix(ucast_, kDefaultTableId, nullptr, 0, 0, record, &seen);
  morva_get_each_route_after_prefix(&outside, kDefaultTableId, a.data(), 0, 0, record, &seen);
  EXPECT_TRUE(seen.prefixes.empty());
  EXPECT_EQ(morva_get_first_route(ucast_, kDefaultTableId, 0, nullptr, &seen), 0);
  EXPECT_EQ(morva_get_first_route(&outside, kDefaultTableId, 0, record, &seen), 0);
  EXPECT_EQ(morva_get_next_route(ucast_, kDefaultTableId, 0, a.data(), 32, nullptr, &seen), 0);
  EXPECT_EQ(morva_get_next_route(ucast_, kDefaultTableId, 0, nullptr, 32, record, &seen), 0);
  EXPECT_EQ(morva_get_next_route(ucast_, 77, 0, a.data(), 32, record, &seen), 0);
  EXPECT_TRUE(seen.prefixes.empty());
  // The refused calls must not leave a lock hold behind on their early ways out.
  EXPECT_EQ(morva_have_rdlock_inline(), 0);
}

TEST_F(RouteWalkTest, AfterPrefixSkipsItsStartButNotWhatLiesInside) {
  route("2001:db7::/32", ucast_);
  route("2001:db8::/32", ucast_);
  route("2001:db8:1::/48", ucast_);
  route("2001:db9::/32", ucast_);
  start();
  // Host bits in the start prefix name the same prefix; the start is still passed over.
  for (const char* start : {"2001:db8::", "2001:db8::ffff", "2001:db8:ffff:ffff::1"}) {
    Seen seen;
    // The last of these starts shows why the mask matters. Cut to 32 bits it is 2001:db8::, the
    // start itself; used whole it would sort after 2001:db8:1::/48, and that route would be lost.
    Addr start_at = addr(start);
    morva_get_each_route_after_prefix(ucast_, kDefaultTableId, start_at.data(), 32, 0, record,
                                      &seen);
    EXPECT_EQ(seen.prefixes, (Prefixes{"2001:db8:1::/48", "2001:db9::/32"})) << start;
  }
}

// A start length that ends inside a byte keeps that byte's leading bits only.
TEST_F(RouteWalkTest, AfterPrefixMasksAStartLengthInsideAByte) {
  route("2001:db8:100::/41", ucast_);
  route("2001:db8:100::/48", ucast_);
  route("2001:db8:180::/41", ucast_);
  start();
  Seen seen;
  // 41 bits end after the first bit of the sixth byte. That byte is 0x7f here, and 0x7f & 0x80 is
  // 0, so the start becomes 2001:db8:100::/41, which is passed over. With the byte kept whole, the
  // walk would begin beyond 2001:db8:100::/48 and miss it.
  Addr start_at = addr("2001:db8:17f::");
  morva_get_each_route_after_prefix(ucast_, kDefaultTableId, start_at.data(), 41, 0, record, &seen);
  EXPECT_EQ(seen.prefixes, (Prefixes{"2001:db8:100::/48", "2001:db8:180::/41"}));
}

TEST_F(RouteWalkTest, AfterPrefixAppliesTheOwnRoutesTestFirst) {
  route("2001:db8::/32", ucast_);
  route("2001:db8:1::/48", other_);
  route("2001:db8:2::/48", ucast_);
  start();
  Seen seen;
  Addr start_at = addr("2001:db8::");
  // The /32 is the client's own but is left out as the start, and 2001:db8:1::/48 is left out as
  // another client's. One route passes both tests.
  morva_get_each_route_after_prefix(ucast_, kDefaultTableId, start_at.data(), 32, 1, record, &seen);
  EXPECT_EQ(seen.prefixes, (Prefixes{"2001:db8:2::/48"}));
}

TEST_F(RouteWalkTest, FirstRouteOnAnEmptyTable) {
  start();
  Seen seen;
  EXPECT_EQ(morva_get_first_route(ucast_, kDefaultTableId, 0, record, &seen), 0);
  EXPECT_TRUE(seen.prefixes.empty());
}

TEST_F(RouteWalkTest, FirstRouteThatIsNotTheClientsIsFoundButNotVisited) {
  route("2001:db8::/32", other_);
  route("2001:db9::/32", ucast_);
  start();
  Seen seen;
  // The result tells whether the table has a first leaf, not whether the visitor ran. The call
  // does not search on to 2001:db9::/32, which does belong to the client.
  EXPECT_EQ(morva_get_first_route(ucast_, kDefaultTableId, 1, record, &seen), 1);
  EXPECT_TRUE(seen.prefixes.empty());
  EXPECT_EQ(morva_get_first_route(ucast_, kDefaultTableId, 0, record, &seen), 1);
  EXPECT_EQ(seen.prefixes, (Prefixes{"2001:db8::/32"}));
}

// First then next, the buffer carrying the position from call to call.
TEST_F(RouteWalkTest, NextRouteStepsThroughTheTable) {
  route("2001:db8::/32", ucast_);
  route("2001:db8:1::/48", ucast_);
  route("3001::/16", ucast_);
  start();
  Seen seen;
  ASSERT_EQ(morva_get_first_route(ucast_, kDefaultTableId, 0, record, &seen), 1);
  // This buffer is both input and output: each successful call replaces the address with the key
  // it found. It has to be writable and hold a full address.
  Addr position = addr("2001:db8::");
  // The length goes in by value and does not come back, so the caller has to supply the new one
  // with each step: 32, then 48, then 16.
  uint32_t length = 32;
  EXPECT_EQ(
      morva_get_next_route(ucast_, kDefaultTableId, 0, position.data(), length, record, &seen), 1);
  EXPECT_EQ(text(position.data()), "2001:db8:1::") << "the tree writes the found key back";
  EXPECT_EQ(morva_get_next_route(ucast_, kDefaultTableId, 0, position.data(), 48, record, &seen),
            1);
  // Nothing follows 3001::/16, so the result is 0 and the visitor is not called; the log keeps its
  // three entries.
  EXPECT_EQ(morva_get_next_route(ucast_, kDefaultTableId, 0, position.data(), 16, record, &seen),
            0);
  EXPECT_EQ(seen.prefixes, (Prefixes{"2001:db8::/32", "2001:db8:1::/48", "3001::/16"}));
}

TEST_F(RouteWalkTest, OwnRouteTestNeedsTheRouteInTheMainSegment) {
  morva_rte* rte = route("2001:db8::/32", ucast_);
  start();
  ReadLock lock;
  morva_rte_nib* mine = morva_is_pib_on_route(rte, ucast_, kDefaultTableId);
  ASSERT_NE(mine, nullptr);
  // The contribution returned leads through its block back to the client that was asked about.
  EXPECT_EQ(morva_link_to<morva_nib>(mine->nib)->pib, morva_ptr_link(ucast_));
  EXPECT_EQ(morva_is_pib_on_route(rte, other_, kDefaultTableId), nullptr);
  EXPECT_EQ(morva_is_pib_on_route(rte, ucast_, 77), nullptr);
  morva_rte copy = *rte;  // same links, but not a record of the RIB
  EXPECT_EQ(morva_is_pib_on_route(&copy, ucast_, kDefaultTableId), nullptr);
  // The copy has the same contents as the real client block, so it can be told apart only by where
  // it lies.
  morva_pib fake = *ucast_;
  EXPECT_EQ(morva_is_pib_on_route(rte, &fake, kDefaultTableId), nullptr);
  EXPECT_EQ(morva_is_pib_on_route(nullptr, ucast_, kDefaultTableId), nullptr);
  EXPECT_EQ(morva_is_pib_on_route(rte, nullptr, kDefaultTableId), nullptr);
}

// With no_lock set the readers ask nothing of the platform's lock; without it every walk's
// acquisitions, nested ones included, are matched by releases.
TEST_F(RouteWalkTest, NoLockReadersMakeNoLockCall) {
  route("2001:db8::/32", ucast_);
  route("2001:db8:1::/48", ucast_);
  start();
  Addr a = addr("2001:db8::1");
  Addr start_at = addr("2001:db8::");
  char name[MORVA_NAME_LEN];
  uint32_t found = 0;
  // Makes eight reader calls, the same ones in both runs, so that the lock counts of the two runs
  // can be compared.
  auto read_everything = [&] {
    Seen seen;
    morva_get_each_route(ucast_, kDefaultTableId, 1, record, &seen);
    morva_get_each_route_after_prefix(ucast_, kDefaultTableId, start_at.data(), 32, 1, record,
                                      &seen);
    EXPECT_EQ(morva_get_first_route(ucast_, kDefaultTableId, 1, record, &seen), 1);
    EXPECT_EQ(morva_get_route_number(kDefaultTableId), 2u);
    EXPECT_NE(morva_get_best_route(kDefaultTableId, a.data(), nullptr, nullptr), nullptr);
    EXPECT_EQ(morva_pib_name_get(ucast_, name), 1);
    EXPECT_NE(morva_get_pib("ospf"), nullptr);
    // The answer is not checked; the call is here for its effect on the lock counts.
    morva_is_route_in_hw(kDefaultTableId, a.data(), 32, &found);
    // Two prefixes from the full walk, one from the walk that passes over its start 2001:db8::/32,
    // and one from the first-route call: 2 + 1 + 1 = 4.
    EXPECT_EQ(seen.prefixes.size(), 4u);
  };

  // Set after start() and put back to 0 below, so that the second run takes the lock again.
  morva_clt.no_lock = 1;
  platform_test::lock_stats before = platform_test::lock_counts();
  read_everything();
  platform_test::lock_stats after = platform_test::lock_counts();
  morva_clt.no_lock = 0;
  EXPECT_EQ(after.read_acquires, before.read_acquires);
  EXPECT_EQ(after.read_releases, before.read_releases);
  // The visitor asks whether the lock is held on each visit, so this also shows that the inline
  // test does not reach the platform while no_lock is set.
  EXPECT_EQ(after.have_calls, before.have_calls);

  before = platform_test::lock_counts();
  read_everything();
  after = platform_test::lock_counts();
  // Eight calls are made, so more than eight acquisitions means that some of them take the lock
  // more than once. The next line checks that those nested holds are released too.
  EXPECT_GT(after.read_acquires - before.read_acquires, 8u);
  EXPECT_EQ(after.read_acquires - before.read_acquires, after.read_releases - before.read_releases);
  EXPECT_EQ(morva_have_rdlock_inline(), 0);
}

TEST_F(RouteWalkTest, CountHoldsNothingWithoutATree) {
  morva_tib* five = add_table(5, "five");
  // Table 5 still exists but has no tree, while table 77 does not exist at all; both count as 0.
  ASSERT_TRUE(store().drop_route_tree(five));
  start();
  EXPECT_EQ(morva_get_route_number(5), 0u);
  EXPECT_EQ(morva_get_route_number(77), 0u);
}

// A reader whose hold was evicted may meet the leaf list torn into a circle: every walk over the
// table still ends, within the count and its margin.
TEST_F(RouteWalkTest, WalksOverATableWhoseLeafListIsTornIntoACircleEnd) {
  test::HangGuard hang(20);
  for (int i = 0; i < 10; ++i) {
    char prefix[64];
    snprintf(prefix, sizeof prefix, "2001:db8:%x::/48", i);
    route(prefix, ucast_);
  }
  start();
  const morva_link tree = default_table()->route_tree;
  test::TornLeafList torn(tree, 6, 2);
  ASSERT_TRUE(torn.torn());
  // The limit is taken from the tree itself and is the number of visits after which a walk gives
  // up.
  const uint64_t bound = pt_walk_bound(tree);
  Seen seen;
  seen.stop_after = 100000;  // an unbounded walk fails here instead of hanging
  morva_get_each_route(ucast_, kDefaultTableId, 0, record, &seen);
  // On a circle the walk never meets an end of the list, so it stops exactly at the limit. A walk
  // without one would log 100000 entries here.
  EXPECT_EQ(seen.prefixes.size(), bound);
  Seen after;
  after.stop_after = 100000;
  const Addr from = addr("2001:db8:1::");
  morva_get_each_route_after_prefix(ucast_, kDefaultTableId, from.data(), 48, 0, record, &after);
  EXPECT_LE(after.prefixes.size(), bound);
  // The table holds ten routes, so more than ten visits means that some leaves were met again.
  EXPECT_GT(after.prefixes.size(), 10u) << "the walk went round the circle";
  EXPECT_LE(morva_get_route_number(kDefaultTableId), bound);
}

TEST_F(RouteWalkTest, CountSkipsLeavesWithoutARouteAndSurvivesYields) {
  for (int i = 0; i < 1000; ++i) {
    char prefix[64];
    // The index is printed in hex, 0 to 3e7, which gives a thousand different /48 prefixes.
    snprintf(prefix, sizeof prefix, "2001:db8:%x::/48", i);
    route(prefix, ucast_);
  }
  // Makes the tree hold 1001 leaves while the expected count stays at 1000.
  empty_leaf("3001::/16");
  start();
  EXPECT_EQ(morva_get_route_number(kDefaultTableId), 1000u);
  platform_test::sched_yield_every(7);
  uint64_t yields_before = platform_test::sched_counts().yields;
  EXPECT_EQ(morva_get_route_number(kDefaultTableId), 1000u);
  // The counter runs on from earlier use, so the difference is what belongs to this count. At
  // least 100 yields shows that the count was interrupted many times and still came to 1000.
  EXPECT_GE(platform_test::sched_counts().yields - yields_before, 100u);
  platform_test::sched_yield_every(0);
  morva_api_close();
  // The table still holds its routes, but after the close the reader answers 0, as it does before
  // start-up.
  EXPECT_EQ(morva_get_route_number(kDefaultTableId), 0u);
}

}  // namespace
}  // namespace morva::testing
