// What the server counts for each client in its PIB, where the client reads it: the routes it has
// paths on, the next hops it tracks, and every refused record by its reason, with one summary
// line per batch that lost records.  And the client events and route life-cycle bits that
// subscribers of them are told.
#include "apply_fixture.h"

namespace morva::testing {
namespace {

using Counters = ApplyTest;

TEST_F(Counters, RoutesAndTrackedNextHopsFollowTheClientsPaths) {
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5), direct("2001:db8::/32", "fe80::2", 6),
              direct("2001:db8:1::/48", "fe80::1", 5)});
  add(bgp_, {direct("2001:db8::/32", "fe80::3", 7)});
  EXPECT_EQ(ospf_->counters.routes, 2u);  // routes, not paths
  EXPECT_EQ(bgp_->counters.routes, 1u);
  del(ospf_, {del_all("2001:db8::/32")});
  EXPECT_EQ(ospf_->counters.routes, 1u);
  EXPECT_EQ(bgp_->counters.routes, 1u);

  std::vector<morva_rnh_rec> rnhs(2);
  morva_rnh_track(&rnhs[0], kDefaultTableId, addr("2001:db8::44").data(), 128, 1);
  morva_rnh_track(&rnhs[1], kDefaultTableId, addr("2001:db8::44").data(), 128, 2);  // same hop
  ASSERT_TRUE(send(ospf_, batch(MORVA_REQ_ADD_RNHS, ospf_, rnhs)));
  EXPECT_EQ(ospf_->counters.rnh_entries, 1u);
  ASSERT_TRUE(send(ospf_, batch(MORVA_REQ_DELETE_RNHS, ospf_, std::vector{rnhs[0]})));
  EXPECT_EQ(ospf_->counters.rnh_entries, 0u);
}

TEST_F(Counters, EveryRefusedRecordIsCountedByItsReasonAndEachBatchSummedUp) {
  auto bad = direct("2001:db8:bad::/48", "fe80::1", 1);
  bad.prefix_len = 129;
  auto no_table = direct("2001:db8:2::/48", "fe80::1", 1);
  no_table.table_id = 0;
  platform_test::clear_log_lines();
  add(ospf_, {direct("2001:db8:1::/48", "fe80::1", 1), bad, no_table});
  std::vector<morva_route_mod_rec> mods(1);
  auto p = addr("2001:db8:7::");
  morva_route_modify(&mods[0], kDefaultTableId, p.data(), 48, MORVA_MOD_METRIC, 5);
  ASSERT_TRUE(send(ospf_, batch(MORVA_REQ_MODIFY_ROUTES, ospf_, mods)));

  const morva_client_counters& c = ospf_->counters;
  EXPECT_EQ(c.refused, 3u);
  // Table id 0 is a bad record too: no table can have it.
  EXPECT_EQ(c.refused_by[MORVA_REFUSED_BAD_RECORD], 2u);
  EXPECT_EQ(c.refused_by[MORVA_REFUSED_NO_ROUTE], 1u);
  EXPECT_EQ(c.last_refused, uint32_t{MORVA_REFUSED_NO_ROUTE});
  EXPECT_EQ(bgp_->counters.refused, 0u);
  EXPECT_EQ(applier().stats().records_refused, 3u);
  EXPECT_EQ(logged("Refused 2 of 3 route additions from client \"ospf\": 2 bad record"), 1u);
  EXPECT_EQ(logged("Refused 1 of 1 route modifications from client \"ospf\": 1 no such route"),
            1u);
  // A batch that lost nothing says nothing.
  platform_test::clear_log_lines();
  add(ospf_, {direct("2001:db8:3::/48", "fe80::1", 1)});
  EXPECT_EQ(logged("Refused"), 0u);
}

std::vector<uint8_t> subscribe(const morva_pib* client, uint8_t kinds) {
  return notify_req(MORVA_REQ_NOTIFY, client, 0, nullptr, kinds, 0);
}

TEST_F(Counters, LifecycleSubscribersLearnWhenARouteIsNewOrGoneOthersDoNot) {
  ASSERT_TRUE(send(bgp_, subscribe(bgp_, MORVA_NOTIFY_BEST | MORVA_NOTIFY_LIFECYCLE)));
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5)});
  add(ospf_, {direct("2001:db8::/32", "fe80::2", 6, 1, 0)});  // a second best path
  del(ospf_, {del_all("2001:db8::/32")});
  ASSERT_EQ(notifier_.sent.size(), 3u);
  EXPECT_EQ(notifier_.sent[0].record<morva_route_nfy_rec>(0).kind,
            MORVA_NOTIFY_BEST | MORVA_NFY_ROUTE_NEW);
  EXPECT_EQ(notifier_.sent[1].record<morva_route_nfy_rec>(0).kind, MORVA_NOTIFY_BEST);
  EXPECT_EQ(notifier_.sent[2].record<morva_route_nfy_rec>(0).kind,
            MORVA_NOTIFY_BEST | MORVA_NFY_ROUTE_GONE);

  // Without the option the kind is what it always was.
  notifier_.sent.clear();
  ASSERT_TRUE(send(bgp_, subscribe(bgp_, MORVA_NOTIFY_BEST)));
  add(ospf_, {direct("2001:db8:1::/48", "fe80::1", 5)});
  ASSERT_EQ(notifier_.sent.size(), 1u);
  EXPECT_EQ(notifier_.sent[0].record<morva_route_nfy_rec>(0).kind, MORVA_NOTIFY_BEST);
}

TEST_F(Counters, ClientEventsGoToTheirSubscribersAndAreAcknowledgedLikeConvergence) {
  ASSERT_TRUE(send(bgp_, subscribe(bgp_, MORVA_NOTIFY_CLIENTS)));
  applier().client_event(ospf_, MORVA_CLIENT_REGISTERED);
  applier().client_event(ospf_, MORVA_CLIENT_CONVERGED, kDefaultTableId);
  ASSERT_EQ(notifier_.sent.size(), 2u);
  EXPECT_EQ(notifier_.sent[0].to, bgp_);
  EXPECT_EQ(notifier_.sent[0].header().hdr.minor, MORVA_NFY_CLIENT);
  const auto rec = notifier_.sent[1].record<morva_client_nfy_rec>(0);
  EXPECT_STREQ(rec.name, "ospf");
  EXPECT_EQ(rec.event, MORVA_CLIENT_CONVERGED);
  EXPECT_EQ(rec.table_id, kDefaultTableId);
  EXPECT_EQ(applier().unacked_notifications(bgp_), 2u);
  applier().acknowledge(bgp_, notifier_.sent[0].header(), false);
  EXPECT_EQ(applier().unacked_notifications(bgp_), 1u);
  // A route acknowledgement does not answer a client event.
  applier().acknowledge(bgp_, notifier_.sent[1].header(), true);
  EXPECT_EQ(applier().unacked_notifications(bgp_), 1u);
  // Only subscribers hear of events: ospf never asked.
  notifier_.sent.clear();
  applier().client_event(bgp_, MORVA_CLIENT_LEFT);
  EXPECT_EQ(notifier_.sent.size(), 1u);
  EXPECT_EQ(notifier_.sent[0].to, bgp_);
}

}  // namespace
}  // namespace morva::testing
