// Client state: convergence flags and their notifications, stale paths after a restart, aged
// routes, a client's departure.
#include "apply/path_marks.h"
#include "apply_fixture.h"

namespace morva::testing {
namespace {

using ClientState = ApplyTest;

// `client` is the sender and `name` is the client whose convergence is meant. They differ in a
// watch request, where bgp asks about ospf.
std::vector<uint8_t> convergence(uint16_t minor, const morva_pib* client, uint32_t table,
                                 const char* name) {
  morva_convergence_req r{};
  r.hdr.major = MORVA_REQ_MAJOR;
  r.hdr.minor = minor;
  r.table_id = table;
  std::strncpy(r.name, name, MORVA_NAME_LEN - 1);
  r.client = morva_ptr_link(client);
  std::vector<uint8_t> m(sizeof r);
  std::memcpy(m.data(), &r, sizeof r);
  return m;
}

// The flag sits in the block a client has per table, so ospf converging in the default table
// leaves its block in "blue" unflagged. The request for all tables then flags both of bgp's
// blocks, whatever its table id field of 0 would otherwise select.
TEST_F(ClientState, ConvergenceSetsTheBlockFlagPerTableOrInAll) {
  add_table(0x80000002u, "blue");
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 110, 0, 0x80000002u)});
  ASSERT_TRUE(send(ospf_, convergence(MORVA_REQ_CONVERGED, ospf_, kDefaultTableId, "ospf")));
  EXPECT_NE(store().find_nib(ospf_, kDefaultTableId)->flags & MORVA_NIB_FLAG_CONVERGED, 0u);
  EXPECT_EQ(store().find_nib(ospf_, 0x80000002u)->flags & MORVA_NIB_FLAG_CONVERGED, 0u);
  // Both paths are added first because find_nib is dereferenced below, and bgp needs a block in
  // each table for that.
  add(bgp_, {direct("2001:db8::/32", "fe80::1", 5, 20),
             direct("2001:db8::/32", "fe80::1", 5, 20, 0, 0x80000002u)});
  ASSERT_TRUE(send(bgp_, convergence(MORVA_REQ_CONVERGED_ALL, bgp_, 0, "bgp")));
  EXPECT_NE(store().find_nib(bgp_, kDefaultTableId)->flags & MORVA_NIB_FLAG_CONVERGED, 0u);
  EXPECT_NE(store().find_nib(bgp_, 0x80000002u)->flags & MORVA_NIB_FLAG_CONVERGED, 0u);
}

// The watch itself sends nothing, as ospf has not converged yet. The notification comes with
// ospf's request, counts as unacknowledged until bgp answers it, and uses up the watch, so a
// second convergence request is not told again.
TEST_F(ClientState, AWatcherHearsOfConvergenceOnceAndAcknowledgesIt) {
  ASSERT_TRUE(send(bgp_, convergence(MORVA_REQ_CONVERGENCE_NFY, bgp_, kDefaultTableId, "ospf")));
  EXPECT_TRUE(notifier_.sent.empty());
  ASSERT_TRUE(send(ospf_, convergence(MORVA_REQ_CONVERGED, ospf_, kDefaultTableId, "ospf")));
  ASSERT_EQ(notifier_.sent.size(), 1u);
  const SentNotification& n = notifier_.sent[0];
  EXPECT_EQ(n.to, bgp_);
  EXPECT_EQ(n.header().hdr.minor, MORVA_NFY_CONVERGED);
  EXPECT_EQ(n.header().count, 1u);
  auto rec = n.record<morva_converged_nfy_rec>(0);
  EXPECT_EQ(rec.table_id, kDefaultTableId);
  EXPECT_STREQ(rec.name, "ospf");
  EXPECT_EQ(applier().unacked_notifications(bgp_), 1u);
  // The acknowledgement of the other kind does not match; the convergence kind does.
  applier().acknowledge(bgp_, n.header(), true);
  // The last argument of acknowledge() chooses the kind: true answers a route notification, false
  // a convergence one. With the wrong kind the backlog stays at 1.
  EXPECT_EQ(applier().unacked_notifications(bgp_), 1u);
  applier().acknowledge(bgp_, n.header(), false);
  EXPECT_EQ(applier().unacked_notifications(bgp_), 0u);
  // Once told, the watch is gone.
  ASSERT_TRUE(send(ospf_, convergence(MORVA_REQ_CONVERGED, ospf_, kDefaultTableId, "ospf")));
  EXPECT_EQ(notifier_.sent.size(), 1u);
}

// Here the order is reversed: the watch arrives after the flag is set, so the request to watch
// must itself produce the notification, or bgp would wait for an event that has already passed.
TEST_F(ClientState, AskingAfterConvergenceIsAnsweredAtOnce) {
  ASSERT_TRUE(send(ospf_, convergence(MORVA_REQ_CONVERGED, ospf_, kDefaultTableId, "ospf")));
  ASSERT_TRUE(send(bgp_, convergence(MORVA_REQ_CONVERGENCE_NFY, bgp_, kDefaultTableId, "ospf")));
  ASSERT_EQ(notifier_.sent.size(), 1u);
  EXPECT_EQ(notifier_.sent[0].to, bgp_);
}

// A restart marks the client's paths stale instead of removing them, and sending a path again
// clears its mark. Of three paths on two routes one is refreshed, so when the time is up one route
// disappears and the other keeps a single path.
TEST_F(ClientState, StalePathsGoAfterTheStaleTimeUnlessSentAgain) {
  applier().set_stale_time(ospf_, 30);
  add(ospf_,
      {direct("2001:db8:1::/48", "fe80::1", 5, 110), direct("2001:db8:2::/48", "fe80::1", 5, 110),
       direct("2001:db8:2::/48", "fe80::2", 6, 110)});
  applier().client_restarted(ospf_);
  // The stale time is in seconds and the clock in milliseconds: 1000 + 30 * 1000 gives a deadline
  // of 31000.
  EXPECT_EQ(applier().next_deadline(), now_ms_ + 30000);
  // After its restart the client sends one of its three paths again.
  add(ospf_, {direct("2001:db8:2::/48", "fe80::2", 6, 110)});
  // At 30999 the deadline is one millisecond away, so both paths are still there; at 31000 exactly
  // the stale ones go.
  now_ms_ += 29999;
  applier().run_timers();
  EXPECT_EQ(list_paths(route("2001:db8:2::/48")).size(), 2u);
  now_ms_ += 1;
  applier().run_timers();
  EXPECT_EQ(route("2001:db8:1::/48"), nullptr);
  auto paths = list_paths(route("2001:db8:2::/48"));
  ASSERT_EQ(paths.size(), 1u);
  // The interface index tells the two paths apart: 6 is the one that was sent again, 5 the one
  // that was not.
  EXPECT_EQ(info(paths[0])->iod, 6u);
  // Zero means that no timer is pending.
  EXPECT_EQ(applier().next_deadline(), 0u);
}

// The client's routes in every table go stale and then go; another client's, in the same
// tables and on the same prefixes, are neither marked nor removed.
TEST_F(ClientState, StaleTimeConcernsTheClientsRoutesInEveryTableOnly) {
  add_table(0x80000002u, "blue");
  applier().set_stale_time(ospf_, 30);
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 110),
              direct("2001:db8:1::/48", "fe80::1", 5, 110, 0, 0x80000002u)});
  add(bgp_, {direct("2001:db8::/32", "fe80::2", 6, 20), direct("2001:db8:9::/48", "fe80::2", 6, 20),
             direct("2001:db8:1::/48", "fe80::2", 6, 20, 0, 0x80000002u)});
  applier().client_restarted(ospf_);
  for (morva_nh* nh : list_paths(route("2001:db8::/32"))) {
    // Comparing the two booleans checks both directions: ospf's path must be marked and bgp's must
    // not.
    EXPECT_EQ(apply::path_is_stale(nh), owner(nh) == ospf_);
  }
  EXPECT_FALSE(apply::path_is_stale(list_paths(route("2001:db8:9::/48"))[0]));
  now_ms_ += 30000;
  applier().run_timers();
  // In each table the chosen prefix had a path from both clients, so exactly one must be left, and
  // it must be bgp's.
  for (uint32_t table : {kDefaultTableId, 0x80000002u}) {
    const char* prefix = table == kDefaultTableId ? "2001:db8::/32" : "2001:db8:1::/48";
    auto paths = list_paths(route(prefix, table));
    ASSERT_EQ(paths.size(), 1u) << prefix;
    EXPECT_EQ(owner(paths[0]), bgp_);
    EXPECT_FALSE(apply::path_is_stale(paths[0]));
  }
  EXPECT_EQ(list_paths(route("2001:db8:9::/48")).size(), 1u);
}

// With no stale time set, the paths go within client_restarted() itself, with no timer run in
// between. Setting the time to 0 is accepted, reads back as 0 under the client's name, and leaves
// one log line.
TEST_F(ClientState, WithoutAStaleTimeARestartDropsThePaths) {
  add(ospf_, {direct("2001:db8:1::/48", "fe80::1", 5, 110)});
  applier().client_restarted(ospf_);
  EXPECT_EQ(route("2001:db8:1::/48"), nullptr);
  applier().set_stale_time(ospf_, 0);
  EXPECT_EQ(applier().stale_time("ospf"), 0u);
  EXPECT_EQ(logged("stale time 0"), 1u);
}

// With an interval set, a route that loses its last path stays in the table, flagged as aged and
// with no paths, until the interval has passed. A new path before then takes the flag off and the
// route outlives the timer.
TEST_F(ClientState, ARouteWithoutPathsStaysAgedForTheInterval) {
  morva_aged_rt_interval_req req{};
  // The major is left at zero here, unlike in the message builders, and the request is expected to
  // be accepted all the same.
  req.hdr.minor = MORVA_REQ_AGED_RT_INTERVAL;
  req.interval = 900;
  ASSERT_TRUE(applier().apply_message(ospf_, &req, sizeof req));
  EXPECT_EQ(applier().aged_route_interval(), 900);
  add(ospf_,
      {direct("2001:db8:1::/48", "fe80::1", 5, 110), direct("2001:db8:2::/48", "fe80::1", 5, 110)});
  del(ospf_, {del_all("2001:db8:1::/48"), del_all("2001:db8:2::/48")});
  for (const char* p : {"2001:db8:1::/48", "2001:db8:2::/48"}) {
    morva_rte* rte = route(p);
    ASSERT_NE(rte, nullptr) << p;
    EXPECT_EQ(rte->flags & MORVA_RTE_FLAG_AGED, MORVA_RTE_FLAG_AGED);
    EXPECT_EQ(rte->best_count, 0);
    EXPECT_EQ(rte->paths, 0u);
  }
  // A path that comes back revives its route.
  add(bgp_, {direct("2001:db8:2::/48", "fe80::3", 5, 20)});
  EXPECT_EQ(route("2001:db8:2::/48")->flags & MORVA_RTE_FLAG_AGED, 0);
  // 900 seconds in milliseconds. The clock has not moved since the deletion, so this lands exactly
  // on the end of the interval.
  now_ms_ += 900 * 1000;
  applier().run_timers();
  EXPECT_EQ(route("2001:db8:1::/48"), nullptr);
  EXPECT_NE(route("2001:db8:2::/48"), nullptr);
  EXPECT_EQ(default_table()->route_count, 1u);
}

// 899 and 108001 lie just outside the two ends. A refused value leaves the interval at its initial
// 0, while 108000 itself is accepted, so the upper end is inclusive.
TEST_F(ClientState, AnIntervalOutOfRangeIsRefused) {
  for (int32_t interval : {899, 108001, -5}) {
    applier().set_aged_route_interval(interval);
    EXPECT_EQ(applier().aged_route_interval(), 0) << interval;
  }
  applier().set_aged_route_interval(108000);
  EXPECT_EQ(applier().aged_route_interval(), 108000);
}

// bgp has a recursive path whose next hop lies inside a prefix that ospf also serves. Its
// departure must take both its paths and the tracked next hop with it, while ospf's path on the
// shared route stays.
TEST_F(ClientState, ARemovedClientLeavesNothingBehind) {
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 110)});
  add(bgp_,
      {recursive("2001:db9::/32", "2001:db8::1"), direct("2001:db8::/32", "fe80::2", 5, 200)});
  applier().remove_client(bgp_);
  EXPECT_EQ(route("2001:db9::/32"), nullptr);
  EXPECT_EQ(list_paths(route("2001:db8::/32")).size(), 1u);
  EXPECT_EQ(applier().tracked_rnh_count(), 0u);
  EXPECT_EQ(store().find_client("bgp"), nullptr);
}

}  // namespace
}  // namespace morva::testing

namespace morva::testing {
namespace {

TEST_F(ClientState, ARouteIsConvergedWhenEveryContributingClientIs) {
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 110)});
  add(bgp_,
      {direct("2001:db8::/32", "fe80::2", 6, 20), direct("2001:db8:1::/48", "fe80::2", 6, 20)});
  // Dereferences the route without a check, so the prefix must have a route whenever this is
  // called.
  auto converged = [&](const char* p) { return (route(p)->flags & MORVA_RTE_FLAG_CONVERGED) != 0; };
  EXPECT_FALSE(converged("2001:db8::/32"));
  ASSERT_TRUE(send(ospf_, convergence(MORVA_REQ_CONVERGED, ospf_, kDefaultTableId, "ospf")));
  // One of two contributors has converged, which is not enough: bgp also has a path on this route.
  EXPECT_FALSE(converged("2001:db8::/32"));
  ASSERT_TRUE(send(bgp_, convergence(MORVA_REQ_CONVERGED_ALL, bgp_, 0, "bgp")));
  EXPECT_TRUE(converged("2001:db8::/32"));
  EXPECT_TRUE(converged("2001:db8:1::/48"));
  // A client that has not converged joins the route; a restart takes the flag off the rest.
  morva_pib* isis = add_client("isis");
  add(isis, {direct("2001:db8::/32", "fe80::3", 7, 115)});
  EXPECT_FALSE(converged("2001:db8::/32"));
  // With isis gone from the route, the contributors left are ospf and bgp, both converged, so the
  // flag must return without any new convergence request.
  del(isis, {del_all("2001:db8::/32")});
  EXPECT_TRUE(converged("2001:db8::/32"));
  // The stale time keeps bgp's paths in place over the restart. Without it they would be dropped,
  // 2001:db8:1::/48 would have no route, and the lambda would dereference null.
  applier().set_stale_time(bgp_, 10);
  applier().client_restarted(bgp_);
  EXPECT_FALSE(converged("2001:db8:1::/48"));
  EXPECT_FALSE(converged("2001:db8::/32"));
}

}  // namespace
}  // namespace morva::testing
