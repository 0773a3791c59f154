// Multicast reverse-path lookup and attribute rows.
#include "paths/paths_fixture.h"
#include "platform/hash/loadshare_hash.h"

namespace morva::testing {
namespace {

// Looks up the reverse path for a multicast source and checks which entry of the route was taken.
// route_with() gives each path its own gateway and metric, so either one identifies the entry, and
// the hash answer is forced where a test needs to know whether the hash was asked.
class MpathTest : public PathsFixture {
 protected:
  struct rpf {
    int ok;
    addr16 gateway{};
    uint32_t iod = 0xEE, rpf_attr = 0xEE, distance = 0xEE, metric = 0xEE;
    uint8_t route_type = 0xEE;
  };
  rpf lookup(const char* src, int take_last = 0, const char* grp = "ff3e::1234") {
    rpf r;
    // Outputs start as 0xEE, because failing lookups differ in what they do: some zero the gateway
    // and interface, others write nothing.
    r.gateway.fill(0xEE);
    const addr16 s = ip(src), g = ip(grp);
    r.ok = morva_get_mpath(kDefaultTableId, s.data(), g.data(), r.gateway.data(), &r.iod,
                           &r.rpf_attr, &r.distance, &r.metric, &r.route_type, take_last, 5);
    return r;
  }
  // n direct paths of one client, all on interface `iod` unless `spread`.
  morva_rte* route_with(int n, uint32_t iod, bool spread = false, bool multicast = false) {
    morva_rte* rte = add_route("2001:db8::/32");
    morva_pib* a = add_client("a");
    for (int i = 0; i < n; ++i) {
      std::string gw = "fe80::" + std::to_string(i + 1);
      store::PathSpec spec = direct(gw.c_str(), spread ? iod + i : iod);
      // With n = 3, iod = 3 and spread set, the paths get interfaces 3, 4 and 5, metrics 100, 101
      // and 102, and gateways fe80::1 to fe80::3.
      spec.metric = static_cast<uint32_t>(100 + i);
      place(rte, a, spec, multicast);
    }
    // The count has to go to the list the paths were placed on, since the two lists are counted
    // separately.
    if (multicast) {
      counts(rte, 0, static_cast<uint8_t>(n));
    } else {
      counts(rte, static_cast<uint8_t>(n), 0);
    }
    return rte;
  }
};

TEST_F(MpathTest, SharedInterfaceWithoutRpfAttributeTakesTheLastEntryWithoutHashing) {
  route_with(2, 3);
  platform_test::mark_interface_plain(3);
  // 99 is out of range for two entries, so the lookup would fail if it asked the hash.
  platform_test::force_hash_answer(99);
  rpf r = lookup("2001:db8::1");
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.gateway, ip("fe80::2"));
  EXPECT_EQ(r.metric, 101u);
  EXPECT_EQ(r.iod, 3u);
}

TEST_F(MpathTest, OtherwiseTheHashPicks) {
  struct variant {
    const char* what;
    bool p2p;
    uint32_t rpf_attr;
    bool spread;
  };
  for (const variant& v : {variant{"p2p", true, 0, false}, variant{"rpf", false, 9, false},
                           variant{"two interfaces", false, 0, true}}) {
    SCOPED_TRACE(v.what);
    morva_rte* rte = route_with(3, 3, v.spread);
    // The attribute is set on the first entry, the one the forced answer 0 selects, so it can be
    // checked in the result as well.
    edit([&] { list_paths(rte)[0]->rpf_attr = v.rpf_attr; });
    if (v.p2p) platform_test::mark_interface_p2p(3);
    // Answer 0 selects fe80::1, whereas the shortcut that skips the hash would take the last
    // entry, fe80::3. The two outcomes cannot be confused.
    platform_test::force_hash_answer(0);
    rpf r = lookup("2001:db8::1");
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(r.gateway, ip("fe80::1"));
    EXPECT_EQ(r.rpf_attr, v.rpf_attr);
    // The next variant builds the same prefix and client again, so the forced answer, the
    // interface marks, the route and the client all have to go first. The write guard lasts until
    // the end of the iteration.
    platform_test::reset();
    auto guard = write_guard();
    store::Prefix prefix;
    ASSERT_TRUE(store::parse_prefix("2001:db8::/32", &prefix));
    ASSERT_TRUE(store().remove_route(default_table(), prefix));
    ASSERT_TRUE(store().remove_client(store().find_client("a")));
  }
}

// The multicast key puts the group first, the source second and no flow words.
TEST_F(MpathTest, HashKeyIsGroupThenSource) {
  morva_rte* rte = route_with(8, 3, /*spread=*/true);
  store().set_loadshare(1, 77);
  const auto paths = list_paths(rte);
  for (int i = 0; i < 32; ++i) {
    addr16 src = ip("2001:db8::1"), grp = ip("ff3e::1");
    src[15] = static_cast<uint8_t>(i);
    grp[13] = static_cast<uint8_t>(i * 5);
    // The last four bytes, which hold the flow words in the unicast key, stay zero here.
    uint8_t key[40] = {};
    const uint32_t kind = 2;
    std::memcpy(key, &kind, 4);
    std::memcpy(key + 4, grp.data(), 16);
    std::memcpy(key + 20, src.data(), 16);
    const int expected = pc_fib_ipv6_loadshare_hash(1, 77, key, 5, 8);
    addr16 gw{};
    uint32_t iod = 0;
    ASSERT_EQ(morva_get_mpath(kDefaultTableId, src.data(), grp.data(), gw.data(), &iod, nullptr,
                              nullptr, nullptr, nullptr, 0, 5),
              1);
    // Entry k has metric 100 + k and interface 3 + k, so the interface follows from the metric.
    // For k = 5 that is 105 - 100 + 3 = 8.
    EXPECT_EQ(iod, paths[expected]->metric - 100 + 3) << i;
  }
}

TEST_F(MpathTest, TakeLastAlwaysTakesTheLastEntry) {
  route_with(5, 3, /*spread=*/true);
  // Answer 0 would select fe80::1, so getting fe80::5 shows that take_last overrides the hash.
  platform_test::force_hash_answer(0);
  EXPECT_EQ(lookup("2001:db8::1", /*take_last=*/1).gateway, ip("fe80::5"));
}

TEST_F(MpathTest, HashOutOfRangeFailsBothRunsAndLeavesZeroes) {
  route_with(2, 3, /*spread=*/true, /*multicast=*/true);
  platform_test::force_hash_answer(2);
  rpf r = lookup("2001:db8::1");
  EXPECT_EQ(r.ok, 0);
  // The gateway and interface were cleared from 0xEE before the choice failed, while the metric
  // was not touched. A zero interface is therefore no sign of success.
  EXPECT_EQ(r.gateway, addr16{});
  EXPECT_EQ(r.iod, 0u);
  EXPECT_EQ(r.metric, 0xEEu);
}

TEST_F(MpathTest, UnicastBestPathsAreFoundByTheSecondRun) {
  route_with(1, 3);  // mbest_count 0, best_count 1
  rpf r = lookup("2001:db8::1");
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.gateway, ip("fe80::1"));
  EXPECT_EQ(r.distance, 1u);
}

TEST_F(MpathTest, AttachedRoutesAreReplacedByTheBestDirectRoute) {
  morva_pib* a = add_client("a");
  morva_rte* attached = add_route("2001:db8:1::/48");
  // The route is attached but not direct. Such a match is not used itself, and the lookup goes on
  // to search for a direct route.
  place(attached, a, direct("2001:db8::a", 10, MORVA_NH_FLAG_ATTACHED));
  counts(attached, 1);
  char text[256];
  uint32_t count = 99;
  uint8_t rec[20] = {};
  const uint32_t table = kDefaultTableId;
  // The record carries the table id at byte offset 16. It is copied in with memcpy because the
  // buffer is a plain byte array.
  std::memcpy(rec + 16, &table, 4);
  const addr16 src = ip("2001:db8:1::5");
  // Failure returns 0, sets the count from 99 to 0 and leaves the reason in the text buffer.
  EXPECT_EQ(morva_get_bl_internal(rec, src.data(), &count, nullptr, 0, text), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(std::string(text), "morva_get_route_for_multicast_source: tableId = " +
                                   std::to_string(table) + ": No direct route found\n");
  EXPECT_EQ(lookup("2001:db8:1::5").ok, 0);

  morva_rte* covering = add_route("2001:db8::/32");
  // The /48 is still the longest match for the source. The less specific /32 wins only because its
  // path is direct.
  place(covering, a, direct("fe80::d", 11, MORVA_NH_FLAG_DIRECT));
  counts(covering, 1);
  rpf r = lookup("2001:db8:1::5");
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.iod, 11u);
  EXPECT_EQ(r.gateway, ip("fe80::d"));

  // Attached and direct: kept, and the source is its own neighbour.
  edit([&] { list_paths(attached)[0]->flags |= MORVA_NH_FLAG_DIRECT; });
  r = lookup("2001:db8:1::5");
  EXPECT_EQ(r.iod, 10u);
  EXPECT_EQ(r.gateway, src);
}

TEST_F(MpathTest, NoRouteTextHasTwoBlanks) {
  char text[256];
  uint32_t count = 0;
  uint8_t rec[20] = {};
  const uint32_t table = 4;
  std::memcpy(rec + 16, &table, 4);
  EXPECT_EQ(morva_get_bl_internal(rec, ip("2001:db8::1").data(), &count, nullptr, 0, text), 0);
  // The text is compared exactly, with two blanks after the first colon, where the message for a
  // missing direct route has one. Both end in a newline.
  EXPECT_STREQ(text, "morva_get_route_for_multicast_source:  tableId = 4: No route found\n");
}

TEST_F(MpathTest, BeforeStartUpNothingIsWritten) {
  route_with(1, 3);
  morva_api_close();
  rpf r = lookup("2001:db8::1");
  EXPECT_EQ(r.ok, 0);
  // Before start-up the interface keeps 0xEE, unlike the hash failure above, which zeroes it.
  EXPECT_EQ(r.iod, 0xEEu);
  ASSERT_TRUE(post_gate());
  ASSERT_EQ(morva_api_init(), 1);
}

TEST_F(MpathTest, Ipv4LockIsTakenFirstAndReleasedLast) {
  route_with(1, 3);
  for (int no_lock : {0, 1}) {
    morva_clt.no_lock = static_cast<uint8_t>(no_lock);
    platform_test::clear_lock_events();
    EXPECT_EQ(lookup("2001:db8::1").ok, 1);
    const std::string events = platform_test::lock_events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), 'T') << events;
    EXPECT_EQ(events.back(), 't') << events;
    // With no_lock set the events are exactly the IPv4 lock and its release. Without it there must
    // be more in between.
    EXPECT_EQ(events.size() == 2, no_lock == 1) << events;
  }
  morva_clt.no_lock = 0;
}

// Collects attribute rows through morva_get_bl_internal and returns how many there are. That
// number may exceed the capacity passed in, and the rows pointer may be null when only the count
// is wanted.
class AttrRowsTest : public PathsFixture {
 protected:
  uint32_t rows_of(const char* src, morva_bl_row* rows, uint32_t capacity) {
    uint8_t rec[20] = {};
    const uint32_t table = kDefaultTableId;
    std::memcpy(rec + 16, &table, 4);
    char text[256] = {};
    uint32_t count = 0xEE;
    const addr16 s = ip(src);
    EXPECT_EQ(morva_get_bl_internal(rec, s.data(), &count, rows, capacity, text), 1) << text;
    return count;
  }
};

TEST_F(AttrRowsTest, EmptyRowFirstWhenABestPathCarriesNoBlock) {
  morva_pib* a = add_client("a");
  morva_rte* rte = add_route("2001:db8::/32");
  morva_nh* with = place(rte, a, direct("fe80::1", 1));
  // The second best path gets no block, and it is what causes the empty row in front. The result
  // is two rows: the empty one and the one from the first path.
  place(rte, a, direct("fe80::2", 2));
  counts(rte, 2);
  const uint8_t value[3] = {7, 8, 9};
  edit([&] { store().set_path_ext_attr(with, store().new_tlv(1, value, 3)); });
  morva_bl_row rows[3];
  std::memset(rows, 0xCC, sizeof rows);
  EXPECT_EQ(rows_of("2001:db8::1", rows, 3), 2u);
  EXPECT_EQ(rows[0].length, 0);
  // The empty row is zeroed right to the end of its value, while a filled row has only its length
  // and value bytes written, as the 0xCC further down shows.
  EXPECT_EQ(rows[0].value[254], 0);
  EXPECT_EQ(rows[1].length, 3);
  EXPECT_EQ(rows[1].value[0], 7);
  EXPECT_EQ(rows[1].value[2], 9);
  EXPECT_EQ(rows[1].value[3], 0xCC);  // bytes after the value keep what they held
  EXPECT_EQ(rows[2].length, 0xCC);
  EXPECT_EQ(rows_of("2001:db8::1", nullptr, 0), 2u);
  // Rows past the caller's capacity are counted, never written.
  std::memset(rows, 0xCC, sizeof rows);
  EXPECT_EQ(rows_of("2001:db8::1", rows, 1), 2u);
  EXPECT_EQ(rows[0].length, 0);
  EXPECT_EQ(rows[1].length, 0xCC);
}

TEST_F(AttrRowsTest, EveryPathOfEveryContributionWithABlockGivesARow) {
  morva_pib* a = add_client("a");
  morva_pib* m = add_client("m");
  morva_rte* rte = add_route("2001:db8::/32");
  const uint8_t value[2] = {1, 2};
  morva_nh* p1 = place(rte, a, direct("fe80::1", 1));
  morva_nh* p2 = place(rte, a, direct("fe80::2", 2));  // not a best path
  morva_nh* p3 = place(rte, m, direct("fe80::3", 3), /*multicast=*/true);
  // One unicast and one multicast best path, so p2 is outside the best paths and still yields a
  // row. Both best paths carry a block, so no empty row is added and the total is exactly 3.
  counts(rte, 1, 1);
  edit([&] {
    for (morva_nh* nh : {p1, p2, p3}) store().set_path_ext_attr(nh, store().new_tlv(1, value, 2));
  });
  EXPECT_EQ(rows_of("2001:db8::1", nullptr, 0), 3u);
}

}  // namespace
}  // namespace morva::testing
