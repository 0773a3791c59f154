// Route batches: additions from several clients in best-path order, ECMP and its maximum,
// re-sent paths, deletions, modifications, delete-all, tables on first use, bad records.
#include "apply_fixture.h"

namespace morva::testing {
namespace {

using RouteBatch = ApplyTest;

// Each case sends batches through the applier, then looks the route up again and checks things
// such as its path list, its contributions, its best count or the log. Paths rank by distance
// first and metric second, lower being better. order reduces a route's list to those two numbers,
// so one comparison covers both the ranking and the number of paths. A bad record is dropped by
// itself, and the rest of its message still applies.
std::vector<std::pair<uint8_t, uint32_t>> order(const morva_rte* rte) {
  std::vector<std::pair<uint8_t, uint32_t>> out;
  for (const morva_nh* nh : list_paths(rte)) out.emplace_back(nh->distance, nh->metric);
  return out;
}

TEST_F(RouteBatch, PathsOfSeveralClientsAreOrderedBestFirst) {
  // The paths arrive worst first, with the best one in a later message, so the expected order
  // cannot come from arrival alone.
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 110, 20),
              direct("2001:db8::/32", "fe80::2", 6, 110, 10)});
  add(bgp_, {direct("2001:db8::/32", "fe80::3", 7, 20, 0)});
  morva_rte* rte = route("2001:db8::/32");
  ASSERT_NE(rte, nullptr);
  EXPECT_EQ(order(rte), (std::vector<std::pair<uint8_t, uint32_t>>{{20, 0}, {110, 10}, {110, 20}}));
  // Nothing ties with distance 20, so one path is best although three are listed.
  EXPECT_EQ(rte->best_count, 1);
  EXPECT_EQ(owner(list_paths(rte)[0]), bgp_);
  // Each client's paths are grouped in its own contribution.
  auto cs = contributions(rte);
  ASSERT_EQ(cs.size(), 2u);
  // The ospf contribution comes first although bgp owns the best path, so contributions do not
  // follow the ranking of the paths.
  EXPECT_EQ(chain_paths(cs[0]).size(), 2u);
  EXPECT_EQ(chain_paths(cs[1]).size(), 1u);
  EXPECT_EQ(default_table()->route_count, 1u);
  // This counts records, not routes: three additions made a single route.
  EXPECT_EQ(applier().stats().records_applied, 3u);
}

TEST_F(RouteBatch, EqualPathsAreAllBestUpToTheConfiguredMaximum) {
  std::vector<morva_route_add_rec> recs;
  for (uint32_t i = 1; i <= 5; ++i) {
    // The temporary string lives until the end of this statement, so direct may read the pointer
    // but must not keep it.
    recs.push_back(direct("2001:db8:1::/48", ("fe80::" + std::to_string(i)).c_str(), i, 110, 10));
  }
  // Metric 11 loses to the five paths at metric 10, so this sixth path stays outside the tie.
  recs.push_back(direct("2001:db8:1::/48", "fe80::99", 9, 110, 11));
  add(ospf_, recs);
  EXPECT_EQ(route("2001:db8:1::/48")->best_count, 5);

  apply::ApplyConfig config;
  config.ecmp_max = 3;
  make_applier(config);
  add(bgp_,
      {direct("2001:db8:2::/48", "fe80::1", 1, 20), direct("2001:db8:2::/48", "fe80::2", 2, 20),
       direct("2001:db8:2::/48", "fe80::3", 3, 20), direct("2001:db8:2::/48", "fe80::4", 4, 20)});
  morva_rte* rte = route("2001:db8:2::/48");
  // The maximum caps best_count and not the list: four equal paths under a limit of 3 give three
  // best, and the fourth stays listed behind them.
  EXPECT_EQ(rte->best_count, 3);
  EXPECT_EQ(list_paths(rte).size(), 4u);
}

TEST_F(RouteBatch, ASentAgainPathReplacesItsAttributes) {
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 110, 20),
              direct("2001:db8::/32", "fe80::2", 5, 110, 10)});
  // Prefix, gateway and interface match the metric 20 path, so this is that path sent again and
  // not a third one. Its metric falls from 20 to 1, which also moves it ahead of the metric 10
  // path.
  auto again = direct("2001:db8::/32", "fe80::1", 5, 110, 1);
  again.tag = 77;
  add(ospf_, {again});
  morva_rte* rte = route("2001:db8::/32");
  auto paths = list_paths(rte);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0]->metric, 1u);
  EXPECT_EQ(paths[0]->tag, 77u);
  EXPECT_EQ(info(paths[0])->iod, 5u);
}

TEST_F(RouteBatch, RecordFieldsReachThePath) {
  auto rec = direct("2001:db8::/32", "fe80::1", 5, 110, 20);
  rec.tag = 9;
  rec.route_type = 2;
  rec.path_flags = MORVA_NH_FLAG_ATTACHED;
  rec.nh_attr = 0x1234;
  rec.link_bw = 1000;
  rec.netflow_type = 1;
  // The values 11, 22 and 33 differ so that a copy into the wrong one of these fields would show.
  rec.netflow_word1 = 11;
  rec.netflow_word2 = 22;
  rec.rpf_attr = 33;
  const uint8_t value[3] = {1, 2, 3};
  // The attribute must be in the record before add is called, because the braces there copy rec.
  ASSERT_EQ(morva_route_add_attr(&rec, 7, value, 3), 1);
  add(ospf_, {rec});
  const morva_nh* nh = list_paths(route("2001:db8::/32"))[0];
  EXPECT_EQ(nh->tag, 9u);
  EXPECT_EQ(nh->route_type, 2u);
  EXPECT_EQ(nh->flags, MORVA_NH_FLAG_ATTACHED);
  EXPECT_EQ(nh->nh_attr, 0x1234u);
  EXPECT_EQ(nh->link_bw, 1000u);
  EXPECT_EQ(nh->netflow_type, 1u);
  EXPECT_EQ(nh->netflow_word1, 11u);
  EXPECT_EQ(nh->netflow_word2, 22u);
  EXPECT_EQ(nh->rpf_attr, 33u);
  EXPECT_EQ(nh->nh_table_id, MORVA_NH_TABLE_IPV6);
  // The flag is checked before the link is followed, since it tells that the path carries an
  // attribute.
  ASSERT_NE(nh->ext_flags & MORVA_NH_EXT_FLAG_ATTR, 0);
  const auto* tlv = morva_link_to<morva_tlv>(nh->ext_attr);
  ASSERT_NE(tlv, nullptr);
  EXPECT_EQ(tlv->type, 7);
  // A shorter value would make the comparison below read past it, so a wrong length ends the test
  // here.
  ASSERT_EQ(tlv->length, 3);
  EXPECT_EQ(std::memcmp(tlv->value, value, 3), 0);
  EXPECT_EQ(std::memcmp(info(nh)->u.gateway, addr("fe80::1").data(), 16), 0);
}

TEST_F(RouteBatch, DeletionsRemoveOnePathOrAllAndTheEmptyRoute) {
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 110, 10),
              direct("2001:db8::/32", "fe80::2", 6, 110, 20)});
  add(bgp_, {direct("2001:db8::/32", "fe80::3", 7, 20)});
  del(bgp_, {del_one("2001:db8::/32", "fe80::3", 7)});
  morva_rte* rte = route("2001:db8::/32");
  ASSERT_NE(rte, nullptr);
  EXPECT_EQ(order(rte), (std::vector<std::pair<uint8_t, uint32_t>>{{110, 10}, {110, 20}}));
  // With its only path gone, bgp's contribution is gone too, not left behind empty.
  EXPECT_EQ(contributions(rte).size(), 1u);
  // A path of the wrong interface is not this client's path.
  del(ospf_, {del_one("2001:db8::/32", "fe80::1", 99)});
  EXPECT_EQ(list_paths(route("2001:db8::/32")).size(), 2u);
  del(ospf_, {del_all("2001:db8::/32")});
  // Deleting the last paths takes the route itself out of the table, and route_count drops with
  // it.
  EXPECT_EQ(route("2001:db8::/32"), nullptr);
  EXPECT_EQ(default_table()->route_count, 0u);
}

TEST_F(RouteBatch, AClientDeletesOnlyItsOwnPaths) {
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 110)});
  // Gateway and interface equal those of ospf's path, so only the owner tells the two apart.
  add(bgp_, {direct("2001:db8::/32", "fe80::1", 5, 20)});
  del(ospf_, {del_one("2001:db8::/32", "fe80::1", 5)});
  auto paths = list_paths(route("2001:db8::/32"));
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(owner(paths[0]), bgp_);
}

TEST_F(RouteBatch, DeleteAllRemovesTheClientsRoutesInEveryTable) {
  add_table(0x80000002u, "blue");
  add(ospf_,
      {direct("2001:db8::/32", "fe80::1", 5, 110), direct("2001:db8:1::/48", "fe80::1", 5, 110),
       direct("2001:db8::/32", "fe80::1", 5, 110, 0, 0x80000002u)});
  add(bgp_, {direct("2001:db8::/32", "fe80::2", 6, 20)});
  // A delete-all has a fixed size and carries no records, so it goes straight to apply_message
  // instead of through batch.
  morva_delete_all_req req{};
  req.hdr.major = MORVA_REQ_MAJOR;
  req.hdr.minor = MORVA_REQ_DELETE_ALL_ROUTES;
  req.client = morva_ptr_link(ospf_);
  ASSERT_TRUE(applier().apply_message(ospf_, &req, sizeof req));
  EXPECT_EQ(route("2001:db8:1::/48"), nullptr);
  EXPECT_EQ(route("2001:db8::/32", 0x80000002u), nullptr);
  // This route outlives the delete-all because bgp also has a path on it. 2001:db8:1::/48 had none
  // but ospf's and is gone.
  auto paths = list_paths(route("2001:db8::/32"));
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(owner(paths[0]), bgp_);
}

TEST_F(RouteBatch, ModifyChangesEveryPathOfTheClientAndReorders) {
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 110, 10)});
  add(bgp_, {direct("2001:db8::/32", "fe80::2", 6, 120, 0)});
  // ospf must lead at first, 110 against 120, or the reordering below would prove nothing.
  ASSERT_EQ(owner(list_paths(route("2001:db8::/32"))[0]), ospf_);
  store::Prefix p;
  store::parse_prefix("2001:db8::/32", &p);
  std::vector<morva_route_mod_rec> mods(2);
  // The record names a prefix and no gateway, so it addresses the client's share of the route and
  // not one chosen path. Going from 110 to 130 puts ospf behind bgp's 120.
  morva_route_modify(&mods[0], kDefaultTableId, p.addr, p.len, MORVA_MOD_DISTANCE, 130);
  // A second record for the same route adds to the first: distance 130 and tag 5 both hold at the
  // end.
  morva_route_modify(&mods[1], kDefaultTableId, p.addr, p.len, MORVA_MOD_TAG, 5);
  ASSERT_TRUE(send(ospf_, batch(MORVA_REQ_MODIFY_ROUTES, ospf_, mods)));
  auto paths = list_paths(route("2001:db8::/32"));
  EXPECT_EQ(owner(paths[0]), bgp_);
  EXPECT_EQ(paths[1]->distance, 130);
  EXPECT_EQ(paths[1]->tag, 5u);
  EXPECT_EQ(route("2001:db8::/32")->best_count, 1);
}

TEST_F(RouteBatch, ModifyOfAnAbsentRouteIsLogged) {
  store::Prefix p;
  store::parse_prefix("2001:db8:9::/48", &p);
  std::vector<morva_route_mod_rec> mods(1);
  morva_route_modify(&mods[0], kDefaultTableId, p.addr, p.len, MORVA_MOD_METRIC, 1);
  // The message still counts as applied; a modification that finds no route shows up only in the
  // log.
  ASSERT_TRUE(send(ospf_, batch(MORVA_REQ_MODIFY_ROUTES, ospf_, mods)));
  EXPECT_EQ(logged("Route modification from client \"ospf\" failed: 2001:db8:9::/48"), 1u);
}

TEST_F(RouteBatch, ATableIsCreatedOnFirstUseAndFromTheConfiguration) {
  apply::ApplyConfig config;
  config.tables.push_back({0x80000007u, "red", "base"});
  make_applier(config);
  // Configured tables exist after this call, with their configured names, before any route refers
  // to them.
  ASSERT_TRUE(applier().install_tables());
  const morva_tib* red = store().find_table(0x80000007u);
  ASSERT_NE(red, nullptr);
  EXPECT_STREQ(red->vrf_name, "red");
  EXPECT_STREQ(red->table_name, "base");
  // This id is not in the configuration, so the addition itself creates the table and names it
  // after the id in hex.
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 110, 0, 0x80000009u)});
  const morva_tib* fresh = store().find_table(0x80000009u);
  ASSERT_NE(fresh, nullptr);
  EXPECT_STREQ(fresh->table_name, "table-0x80000009");
  EXPECT_NE(route("2001:db8::/32", 0x80000009u), nullptr);
}

TEST_F(RouteBatch, TwentyThousandRoutesInOneMessage) {
  std::vector<morva_route_add_rec> recs;
  for (uint32_t i = 0; i < 20000; ++i) {
    char prefix[64];
    // Splitting i into its upper part and its low byte gives each record its own /64. Record 19999
    // is 0x4E1F, which becomes 2001:db8:4e:1f::/64.
    std::snprintf(prefix, sizeof prefix, "2001:db8:%x:%x::/64", i >> 8, i & 0xFF);
    recs.push_back(direct(prefix, "fe80::1", 3, 110, i));
  }
  add(ospf_, recs);
  EXPECT_EQ(default_table()->route_count, 20000u);
  EXPECT_EQ(applier().stats().records_applied, 20000u);
  const morva_rte* rte = route("2001:db8:4e:1f::/64");  // record 19999
  ASSERT_NE(rte, nullptr);
  // The metric equals the record number, so this shows that the prefix got its own record's path
  // and not a neighbour's.
  EXPECT_EQ(list_paths(rte)[0]->metric, 19999u);
}

TEST_F(RouteBatch, OneWriteLockHoldPerMessage) {
  std::vector<morva_route_add_rec> recs;
  for (int i = 0; i < 50; ++i) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "2001:db8:%x::/48", i);
    // Even numbers give recursive paths and odd ones direct paths, so next hops that need
    // resolving are covered by the same single hold.
    recs.push_back(i % 2 ? direct(prefix, "fe80::1", 3) : recursive(prefix, "2001:db8::1"));
  }
  // Only the difference is compared, because the setup may already have taken the lock.
  const auto before = platform_test::lock_counts().write_acquires;
  add(ospf_, recs);
  EXPECT_EQ(platform_test::lock_counts().write_acquires - before, 1u);
}

// A plain function pointer holds spoil, so the lambdas in the table must not capture. Each one
// breaks an otherwise good record in a single way, which ties the logged reason to that fault.
struct BadRecord {
  const char* name;
  void (*spoil)(morva_route_add_rec&);
  const char* reason;
};

TEST_F(RouteBatch, BadRecordsAreRefusedAndTheOthersApply) {
  const BadRecord cases[] = {
      {"length", [](morva_route_add_rec& r) { r.prefix_len = 129; }, "prefix length above 128"},
      {"host bits", [](morva_route_add_rec& r) { r.prefix[15] = 1; }, "host bits set"},
      {"link-local next hop",
       [](morva_route_add_rec& r) {
         // The record starts out direct; a length of 128 together with the address turns it into
         // one with a recursive next hop.
         r.rnh_len = 128;
         std::memcpy(r.rnh_addr, addr("fe80::5").data(), 16);
       },
       "recursive next hop in fe80::/10"},
      {"route type", [](morva_route_add_rec& r) { r.route_type = 30; }, "unknown route type"},
      {"table 0", [](morva_route_add_rec& r) { r.table_id = 0; }, "table id 0"},
  };
  for (const BadRecord& c : cases) {
    SCOPED_TRACE(c.name);
    // Log lines are counted for each row, so those of the row before have to go first.
    platform_test::clear_log_lines();
    auto bad = direct("2001:db8:bad::/48", "fe80::1", 1);
    c.spoil(bad);
    // The bad record sits in the middle, so the checks cover both a good record before it and one
    // after it.
    add(ospf_,
        {direct("2001:db8:1::/48", "fe80::1", 1), bad, direct("2001:db8:2::/48", "fe80::1", 1)});
    EXPECT_NE(route("2001:db8:1::/48"), nullptr);
    EXPECT_NE(route("2001:db8:2::/48"), nullptr);
    EXPECT_EQ(route("2001:db8:bad::/48"), nullptr);
    // The record's own line says why; the batch's summary says how many it lost.
    EXPECT_EQ(logged("client \"ospf\""), 2u);
    EXPECT_EQ(logged(c.reason), 1u);
    EXPECT_EQ(logged("Refused 1 of 3 route additions from client \"ospf\": 1 bad record"), 1u);
    // The next row sends the same two prefixes, and would pass on leftovers if they stayed.
    del(ospf_, {del_all("2001:db8:1::/48"), del_all("2001:db8:2::/48")});
  }
  // With the good routes deleted each time, zero also shows that no bad record left a route in the
  // default table.
  EXPECT_EQ(default_table()->route_count, 0u);
}

TEST_F(RouteBatch, ADeletionInAnUnknownTableIsRefused) {
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5)});
  // Unlike an addition, a deletion does not create the table it names. The first record is refused
  // and counted, and the second still removes the route.
  del(ospf_, {del_all("2001:db8::/32", 0x80000042u), del_all("2001:db8::/32")});
  EXPECT_EQ(route("2001:db8::/32"), nullptr);
  EXPECT_EQ(logged("unknown table"), 1u);
  EXPECT_EQ(applier().stats().records_refused, 1u);
}

TEST_F(RouteBatch, ACountThatDoesNotFitTheLengthAppliesOnlyWhatIsThere) {
  // The last argument of batch shifts the count away from the real number of records: 2 + 5 claims
  // 7.
  auto message = batch(MORVA_REQ_ADD_ROUTES, ospf_,
                       std::vector<morva_route_add_rec>{direct("2001:db8:1::/48", "fe80::1", 1),
                                                        direct("2001:db8:2::/48", "fe80::1", 1)},
                       +5);
  ASSERT_TRUE(send(ospf_, message));
  // The message is accepted all the same, and both records it really holds are applied.
  EXPECT_EQ(default_table()->route_count, 2u);
  EXPECT_EQ(logged("count 7 does not fit 272 bytes"), 1u);
  // A count below what the message carries applies only the counted records.
  message = batch(MORVA_REQ_ADD_ROUTES, ospf_,
                  std::vector<morva_route_add_rec>{direct("2001:db8:3::/48", "fe80::1", 1),
                                                   direct("2001:db8:4::/48", "fe80::1", 1)},
                  -1);
  ASSERT_TRUE(send(ospf_, message));
  // Here the count is 2 - 1 = 1, so the first record applies and the second is left alone.
  EXPECT_NE(route("2001:db8:3::/48"), nullptr);
  EXPECT_EQ(route("2001:db8:4::/48"), nullptr);
}

TEST_F(RouteBatch, MulticastClientFeedsTheMulticastLists) {
  // The flag is given when the client is added, so this case needs no multicast-client statement.
  morva_pib* pim = add_client("mrib", 0, MORVA_PIB_FLAG_MULTICAST);
  add(pim, {direct("2001:db8::/32", "fe80::1", 5, 1)});
  add(ospf_, {direct("2001:db8::/32", "fe80::2", 6, 110)});
  morva_rte* rte = route("2001:db8::/32");
  EXPECT_EQ(list_paths(rte, true).size(), 1u);
  // Multicast paths have their own best count, apart from best_count.
  EXPECT_EQ(rte->mbest_count, 1);
  EXPECT_EQ(contributions(rte, true).size(), 1u);
  EXPECT_EQ(list_paths(rte).size(), 1u);
  // The multicast path has distance 1 against 110, yet ospf leads here: the two lists share one
  // route but do not compete.
  EXPECT_EQ(owner(list_paths(rte)[0]), ospf_);
}

}  // namespace
}  // namespace morva::testing
