// Recursive next hops: resolution by longest match through direct and recursive routes, loops
// and the depth limit, re-resolution when a covering route changes, shared entries, RNHs
// registered by clients.
#include "apply/record_check.h"
#include "apply_fixture.h"

namespace morva::testing {
namespace {

using Recursive = ApplyTest;

bool resolved_to(const morva_resolution* r, const char* fwd, uint32_t iod) {
  return r != nullptr && r->iod == iod && std::memcmp(r->fwd_addr, addr(fwd).data(), 16) == 0;
}

morva_rnh_entry* entry_of(const morva_nh* nh) {
  return morva_link_to<morva_rnh_entry>(
      morva_link_to<morva_nh_info>(nh->nh_info)->u.recursive.rnh_entry);
}

TEST_F(Recursive, APathResolvesThroughTheLongestCoveringDirectRoute) {
  add(ospf_,
      {direct("2001:db8::/32", "fe80::1", 5, 110), direct("2001:db8:1::/48", "fe80::2", 6, 110)});
  add(bgp_, {recursive("2001:db9::/32", "2001:db8:1::7")});
  const morva_nh* nh = list_paths(route("2001:db9::/32"))[0];
  ASSERT_NE(nh->rnh, 0u);
  const auto* rnh = morva_link_to<morva_rnh>(nh->rnh);
  EXPECT_EQ(std::memcmp(rnh->addr, addr("2001:db8:1::7").data(), 16), 0);
  EXPECT_EQ(rnh->prefix_len, 128);
  EXPECT_EQ(entry_of(nh)->table_id, kDefaultTableId);
  EXPECT_TRUE(resolved_to(resolution_of(nh), "fe80::2", 6));
}

TEST_F(Recursive, ResolutionFollowsAChangedCoveringRoute) {
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 110)});
  add(bgp_, {recursive("2001:db9::/32", "2001:db8:1::7")});
  const morva_nh* nh = list_paths(route("2001:db9::/32"))[0];
  EXPECT_TRUE(resolved_to(resolution_of(nh), "fe80::1", 5));
  // A more specific route takes over...
  add(ospf_, {direct("2001:db8:1::/48", "fe80::2", 6, 110)});
  EXPECT_TRUE(resolved_to(resolution_of(nh), "fe80::2", 6));
  // ...a better path of it moves the resolution again...
  add(bgp_, {direct("2001:db8:1::/48", "fe80::3", 8, 20)});
  EXPECT_TRUE(resolved_to(resolution_of(nh), "fe80::3", 8));
  // ...and when the covering routes go, nothing resolves the next hop.
  del(bgp_, {del_all("2001:db8:1::/48")});
  del(ospf_, {del_all("2001:db8:1::/48")});
  EXPECT_TRUE(resolved_to(resolution_of(nh), "fe80::1", 5));
  del(ospf_, {del_all("2001:db8::/32")});
  EXPECT_EQ(resolution_of(nh), nullptr);
}

TEST_F(Recursive, AnAttachedRouteResolvesToTheNextHopItself) {
  add(ospf_, {direct("2001:db8::/64", nullptr, 4, 0)});
  add(bgp_, {recursive("2001:db9::/32", "2001:db8::9")});
  EXPECT_TRUE(resolved_to(resolution_of(list_paths(route("2001:db9::/32"))[0]), "2001:db8::9", 4));
}

// A next hop whose longest match is itself recursive resolves through it, to any depth.
TEST_F(Recursive, RecursiveRoutesResolveOthersToAnyDepth) {
  add(ospf_, {direct("2001:db8::/32", "fe80::60", 96, 110),
              direct("2001:db8:63::/48", "fe80::63", 99, 110)});
  add(bgp_, {recursive("2001:db8:64::/48", "2001:db8:63::1"),
             recursive("2001:db8:65::/48", "2001:db8:64::1")});
  const morva_nh* via63 = list_paths(route("2001:db8:64::/48"))[0];
  const morva_nh* via64 = list_paths(route("2001:db8:65::/48"))[0];
  EXPECT_TRUE(resolved_to(resolution_of(via63), "fe80::63", 99));
  EXPECT_TRUE(resolved_to(resolution_of(via64), "fe80::63", 99));

  // What the chain rests on changes: the dependants follow, both levels.
  add(ospf_, {direct("2001:db8:63::/48", "fe80::64", 100, 100)});
  EXPECT_TRUE(resolved_to(resolution_of(via63), "fe80::64", 100));
  EXPECT_TRUE(resolved_to(resolution_of(via64), "fe80::64", 100));
  del(ospf_, {del_all("2001:db8:63::/48")});
  EXPECT_TRUE(resolved_to(resolution_of(via63), "fe80::60", 96));
  EXPECT_TRUE(resolved_to(resolution_of(via64), "fe80::60", 96));
  // A recursive route whose next hop resolves nowhere is passed over, as an unusable route is.
  del(ospf_, {del_all("2001:db8::/32")});
  EXPECT_EQ(resolution_of(via64), nullptr);
  add(ospf_, {direct("2001:db8:64::1/128", "fe80::65", 101, 110)});
  EXPECT_TRUE(resolved_to(resolution_of(via64), "fe80::65", 101));
  EXPECT_EQ(resolution_of(via63), nullptr);
}

TEST_F(Recursive, RoutesInALoopStayUnresolvedAndTheLoopIsLogged) {
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 110)});
  add(bgp_, {recursive("2001:db8:a::/48", "2001:db8:b::1"),
             recursive("2001:db8:b::/48", "2001:db8:a::1"),
             recursive("2001:db8:c::/48", "2001:db8:c::1"),
             recursive("2001:db9::/32", "2001:db8:a::5")});
  const morva_nh* a = list_paths(route("2001:db8:a::/48"))[0];
  const morva_nh* b = list_paths(route("2001:db8:b::/48"))[0];
  const morva_nh* self = list_paths(route("2001:db8:c::/48"))[0];
  EXPECT_EQ(resolution_of(a), nullptr);
  EXPECT_EQ(resolution_of(b), nullptr);
  EXPECT_EQ(resolution_of(self), nullptr);
  EXPECT_EQ(logged("Resolution loop through RNH"), 3u);
  // Resting on a route of the loop is resting on an unusable route: the covering one serves.
  EXPECT_TRUE(resolved_to(resolution_of(list_paths(route("2001:db9::/32"))[0]), "fe80::1", 5));

  // Nothing new to say while the loop stands.
  add(ospf_, {direct("2001:db8::/32", "fe80::2", 6, 110)});
  EXPECT_EQ(logged("Resolution loop through RNH"), 3u);
  // A direct route breaks it; both ends resolve.
  add(ospf_, {direct("2001:db8:b::/48", "fe80::b", 11, 20)});
  EXPECT_TRUE(resolved_to(resolution_of(a), "fe80::b", 11));
  EXPECT_TRUE(resolved_to(resolution_of(b), "fe80::b", 11));
  // Closed again, it is reported again.
  del(ospf_, {del_all("2001:db8:b::/48")});
  EXPECT_EQ(resolution_of(a), nullptr);
  EXPECT_EQ(logged("Resolution loop through RNH"), 5u);
}

TEST_F(Recursive, ADepthLimitBoundsTheChain) {
  apply::ApplyConfig config;
  config.recursion_depth = 2;
  make_applier(config);
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 110),
              direct("2001:db8:1::/48", "fe80::2", 6, 110)});
  add(bgp_, {recursive("2001:db8:2::/48", "2001:db8:1::1"),
             recursive("2001:db8:3::/48", "2001:db8:2::1"),
             recursive("2001:db8:4::/48", "2001:db8:3::1")});
  // Two recursive routes between 2001:db8:3::1 and its direct route: within the limit.
  EXPECT_TRUE(resolved_to(resolution_of(list_paths(route("2001:db8:4::/48"))[0]), "fe80::2", 6));
  EXPECT_EQ(logged("more than 2 recursive routes"), 0u);
  // A third is too deep: that path is passed over and the covering route serves.
  add(bgp_, {recursive("2001:db9::/32", "2001:db8:4::1")});
  EXPECT_TRUE(resolved_to(resolution_of(list_paths(route("2001:db9::/32"))[0]), "fe80::1", 5));
  EXPECT_EQ(logged("more than 2 recursive routes"), 1u);
}

// A recursive route whose next hop moves is a changed best path to its subscribers, even though
// nothing of its own list changed.
TEST_F(Recursive, ANewResolutionIsNotifiedForTheRoutesRestingOnIt) {
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 110)});
  add(bgp_, {recursive("2001:db8:64::/48", "2001:db8::1"),
             recursive("2001:db9::/32", "2001:db8:64::1"),
             recursive("2001:dba::/32", "2001:db8:7::1")});
  ASSERT_TRUE(send(bgp_, notify_req(MORVA_REQ_NOTIFY, bgp_, 0, nullptr, MORVA_NOTIFY_BEST, 0)));
  add(ospf_, {direct("2001:db8:0:1::/64", "fe80::9", 9, 110)});  // covers no next hop
  add(ospf_, {direct("2001:db8::/32", "fe80::2", 6, 100)});  // better than fe80::1
  ASSERT_EQ(notifier_.sent.size(), 2u);
  const SentNotification& n = notifier_.sent[1];
  std::vector<std::string> prefixes;
  for (uint32_t i = 0; i < n.header().count; ++i) {
    auto rec = n.record<morva_route_nfy_rec>(i);
    prefixes.push_back(apply::prefix_text(rec.prefix, rec.prefix_len));
  }
  EXPECT_EQ(prefixes, (std::vector<std::string>{"2001:db8::/32", "2001:db8:64::/48",
                                                "2001:db9::/32", "2001:dba::/32"}));
}

TEST_F(Recursive, PathsToOneNextHopShareOneEntryThatGoesWithTheLastPath) {
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 110)});
  add(bgp_, {recursive("2001:db9::/32", "2001:db8::7"), recursive("2001:dba::/32", "2001:db8::7")});
  morva_rnh_entry* a = entry_of(list_paths(route("2001:db9::/32"))[0]);
  EXPECT_EQ(a, entry_of(list_paths(route("2001:dba::/32"))[0]));
  EXPECT_EQ(store().rnh_entry_users(a), 2u);
  EXPECT_EQ(applier().tracked_rnh_count(), 1u);
  del(bgp_, {del_all("2001:db9::/32"), del_all("2001:dba::/32")});
  EXPECT_EQ(applier().tracked_rnh_count(), 0u);
}

TEST_F(Recursive, ARegisteredRnhIsTrackedUntilItsClientDeletesIt) {
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 110)});
  std::vector<morva_rnh_rec> rnhs(1);
  morva_rnh_track(&rnhs[0], kDefaultTableId, addr("2001:db8::44").data(), 128, 7);
  ASSERT_TRUE(send(bgp_, batch(MORVA_REQ_ADD_RNHS, bgp_, rnhs)));
  ASSERT_EQ(applier().tracked_rnh_count(), 1u);
  morva_rnh_entry* entry = store().rnh_entry_for(kDefaultTableId, addr("2001:db8::44").data());
  EXPECT_TRUE(resolved_to(morva_link_to<morva_resolution>(entry->resolution), "fe80::1", 5));
  ASSERT_TRUE(send(bgp_, batch(MORVA_REQ_DELETE_RNHS, bgp_, rnhs)));
  EXPECT_EQ(applier().tracked_rnh_count(), 0u);

  ASSERT_TRUE(send(bgp_, batch(MORVA_REQ_ADD_RNHS, bgp_, rnhs)));
  morva_delete_all_req req{};
  req.hdr.minor = MORVA_REQ_DELETE_ALL_RNHS;
  ASSERT_TRUE(applier().apply_message(bgp_, &req, sizeof req));
  EXPECT_EQ(applier().tracked_rnh_count(), 0u);
}

TEST_F(Recursive, BadRnhRecordsAreRefused) {
  std::vector<morva_rnh_rec> rnhs(3);
  morva_rnh_track(&rnhs[0], kDefaultTableId, addr("fe80::44").data(), 128, 0);
  morva_rnh_track(&rnhs[1], kDefaultTableId, addr("2001:db8::44").data(), 129, 0);
  morva_rnh_track(&rnhs[2], kDefaultTableId, addr("2001:db8::44").data(), 128, 0);
  ASSERT_TRUE(send(bgp_, batch(MORVA_REQ_ADD_RNHS, bgp_, rnhs)));
  EXPECT_EQ(applier().tracked_rnh_count(), 1u);
  EXPECT_EQ(logged("fe80::/10"), 1u);
  EXPECT_EQ(logged("next hop length above 128"), 1u);
}

}  // namespace
}  // namespace morva::testing

namespace morva::testing {
namespace {

TEST_F(Recursive, ATrackedPrefixResolvesThroughRoutesCoveringAllOfIt) {
  add(ospf_,
      {direct("2001:db8::/32", "fe80::1", 5, 110), direct("2001:db8:1::1/128", "fe80::2", 6, 110)});
  std::vector<morva_rnh_rec> rnhs(2);
  morva_rnh_track(&rnhs[0], kDefaultTableId, addr("2001:db8:1::").data(), 64, 1);
  morva_rnh_track(&rnhs[1], kDefaultTableId, addr("2001:db8:1::1").data(), 128, 2);
  ASSERT_TRUE(send(bgp_, batch(MORVA_REQ_ADD_RNHS, bgp_, rnhs)));
  EXPECT_EQ(applier().tracked_rnh_count(), 2u);
  auto* prefix = store().rnh_entry_for(kDefaultTableId, addr("2001:db8:1::").data(), 64);
  auto* host = store().rnh_entry_for(kDefaultTableId, addr("2001:db8:1::1").data(), 128);
  EXPECT_TRUE(resolved_to(morva_link_to<morva_resolution>(prefix->resolution), "fe80::1", 5));
  EXPECT_TRUE(resolved_to(morva_link_to<morva_resolution>(host->resolution), "fe80::2", 6));
}

}  // namespace
}  // namespace morva::testing

namespace morva::testing {
namespace {

TEST_F(Recursive, OnlyRoutesCoveringAWholeTrackedPrefixMoveItsResolution) {
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 110)});
  // Enough next hops elsewhere that a one-route change looks up only the ones it covers.
  std::vector<morva_rnh_rec> rnhs(4);
  morva_rnh_track(&rnhs[0], kDefaultTableId, addr("2001:db8:1::").data(), 64, 1);
  morva_rnh_track(&rnhs[1], kDefaultTableId, addr("2001:db8:2::1").data(), 128, 2);
  morva_rnh_track(&rnhs[2], kDefaultTableId, addr("2001:db8:3::1").data(), 128, 3);
  morva_rnh_track(&rnhs[3], kDefaultTableId, addr("2001:db8:4::1").data(), 128, 4);
  ASSERT_TRUE(send(bgp_, batch(MORVA_REQ_ADD_RNHS, bgp_, rnhs)));
  auto* tracked = store().rnh_entry_for(kDefaultTableId, addr("2001:db8:1::").data(), 64);
  auto* other = store().rnh_entry_for(kDefaultTableId, addr("2001:db8:2::1").data(), 128);
  auto resolution = [](morva_rnh_entry* e) {
    return morva_link_to<morva_resolution>(e->resolution);
  };
  ASSERT_TRUE(resolved_to(resolution(tracked), "fe80::1", 5));
  add(ospf_, {direct("2001:db8:1::9/128", "fe80::9", 9, 110)});
  EXPECT_TRUE(resolved_to(resolution(tracked), "fe80::1", 5));
  add(ospf_, {direct("2001:db8:1::/56", "fe80::2", 6, 110)});
  EXPECT_TRUE(resolved_to(resolution(tracked), "fe80::2", 6));
  EXPECT_TRUE(resolved_to(resolution(other), "fe80::1", 5));
  add(ospf_, {direct("2001:db8:2::/48", "fe80::3", 7, 110)});
  EXPECT_TRUE(resolved_to(resolution(other), "fe80::3", 7));
  EXPECT_TRUE(resolved_to(resolution(tracked), "fe80::2", 6));
  // The covering route's path changes in place: its own prefix is what changed.
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 110, 1)});
  del(ospf_, {del_all("2001:db8:1::/56"), del_all("2001:db8:2::/48")});
  EXPECT_TRUE(resolved_to(resolution(tracked), "fe80::1", 5));
  EXPECT_TRUE(resolved_to(resolution(other), "fe80::1", 5));
}

}  // namespace
}  // namespace morva::testing
