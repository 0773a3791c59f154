// Route and path accessors: the best-path flag tests, first-path questions, drop routes,
// gateways and interfaces, hardware state and the route-type names.
#include <cstring>
#include <functional>

#include "platform/testing/platform_test.h"
#include "view/view_fixture.h"

namespace morva::testing {
namespace {

TEST(RouteTypeNames, NamesEveryTypeAndUnknownBeyond) {
  struct Case {
    uint32_t type;
    const char* name;
  };
  // Types 22 and 25 share a name, so a name cannot be turned back into a type. Values past the
  // last named type, 29, fall back to the same text as type 0.
  for (const Case& c : {Case{0, "unknown"},   Case{1, ""},
                        Case{2, ""},          Case{3, ""},
                        Case{4, "rip"},       Case{5, "L1"},
                        Case{6, "L2"},        Case{7, "intra"},
                        Case{10, "type-2"},   Case{12, "nssa type-2"},
                        Case{19, "internal"}, Case{22, "external"},
                        Case{23, "discard"},  Case{25, "external"},
                        Case{26, "eid"},      Case{27, "dyn-eid"},
                        Case{28, "alt-eid"},  Case{29, "lisp-drop"},
                        Case{30, "unknown"},  Case{0xFFFFFFFFu, "unknown"}}) {
    EXPECT_STREQ(morva_route_type2str(c.type), c.name) << c.type;
  }
}

// SetUp leaves the view unstarted. Tests build their routes first, then call start(), and the
// tests that hold a ReadLock take it after that. InitialisationChecks relies on this gap to call
// accessors before start-up.
class AccessorsTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    client_ = add_client("ospf");
    // The client has to exist first, since the nib is looked up for that client and the default
    // table. route_with hangs its paths on this nib.
    nib_ = store().nib_for(client_, kDefaultTableId);
  }
  // A route whose unicast list is exactly `specs`, in that order, with the best count given:
  // built at the low level so the count may disagree with the list.
  morva_rte* route_with(const char* prefix, std::initializer_list<PathSpec> specs,
                        uint8_t best_count) {
    // Held until the function returns, so the route, its paths and its best count are all put in
    // place under one write guard.
    auto guard = write_guard();
    morva_rte* rte = add_route(prefix);
    for (const PathSpec& spec : specs) {
      morva_nh* nh = store().new_path(nib_, spec);
      store().append_to_list(rte, nh, false);
      // Each path is linked twice: into the route's own list, and into the contribution that this
      // nib makes to the route.
      store().chain_to_contribution(store().contribution_for(rte, nib_, false), nh);
    }
    // Stored as given, with no check against the number of specs. BestPathFlagTests uses this to
    // claim three best paths for a list of two.
    store().set_best_counts(rte, best_count, 0);
    return rte;
  }
  // Sets a single field and leaves the rest at the PathSpec defaults, as type() below does, so a
  // test varies one property at a time.
  static PathSpec flags(uint16_t f) {
    PathSpec spec;
    spec.flags = f;
    return spec;
  }
  static PathSpec type(uint32_t t) {
    PathSpec spec;
    spec.route_type = t;
    return spec;
  }
  static PathSpec direct(const char* gateway, uint32_t iod) {
    PathSpec spec;
    // Non-fatal because the helper returns a value; a mistyped address still fails the test.
    EXPECT_TRUE(parse_address(gateway, spec.gateway));
    spec.iod = iod;
    return spec;
  }

  morva_pib* client_ = nullptr;
  morva_nib* nib_ = nullptr;
};

// Only the first best_count paths count, and a list shorter than the count ends the scan.
TEST_F(AccessorsTest, BestPathFlagTests) {
  const uint16_t D = MORVA_NH_FLAG_DIRECT;
  // The flag sits on the third path while the count is 2, so the scan must stop before reaching
  // it.
  morva_rte* third_only = route_with("2001:db8:1::/48", {flags(0), flags(0), flags(D)}, 2);
  morva_rte* second = route_with("2001:db8:2::/48", {flags(0), flags(D), flags(0)}, 2);
  morva_rte* short_list = route_with("2001:db8:3::/48", {flags(0), flags(0)}, 3);
  // The one path has the flag, but a best count of 0 means that no path is looked at.
  morva_rte* none_best = route_with("2001:db8:4::/48", {flags(D)}, 0);
  morva_rte* bare = add_route("2001:db8:5::/48");
  start();
  ReadLock lock;
  EXPECT_EQ(morva_is_route_direct(third_only), 0);
  EXPECT_EQ(morva_is_route_direct(second), 1);
  EXPECT_EQ(morva_is_route_direct(short_list), 0);
  EXPECT_EQ(morva_is_route_direct(none_best), 0);
  EXPECT_EQ(morva_is_route_direct(bare), 0);
  EXPECT_EQ(morva_is_route_direct(nullptr), 0);
}

// Each function is tried from both sides: a route where its bit alone is set must give 1, and a
// route where every other bit is set must give 0. A function that tested a neighbouring bit would
// fail both.
TEST_F(AccessorsTest, EachFlagTestLooksAtItsOwnBit) {
  struct Case {
    const char* name;
    int (*test)(const morva_rte*);
    uint16_t flag;
  };
  const Case cases[] = {{"attached", morva_is_route_attached, MORVA_NH_FLAG_ATTACHED},
                        {"local", morva_is_route_local, MORVA_NH_FLAG_LOCAL},
                        {"direct", morva_is_route_direct, MORVA_NH_FLAG_DIRECT},
                        {"wildcard", morva_is_route_wildcard, MORVA_NH_FLAG_WILDCARD}};
  morva_rte* with[4];
  morva_rte* without[4];
  for (int i = 0; i < 4; ++i) {
    char prefix[40];
    snprintf(prefix, sizeof prefix, "2001:db8:%d::/48", i);
    // The flag is on the second of two best paths, so looking at the first path alone would not
    // find it.
    with[i] = route_with(prefix, {flags(0), flags(cases[i].flag)}, 2);
    // A different second group keeps these prefixes apart from the ones above, so both sets can
    // live in the same table.
    snprintf(prefix, sizeof prefix, "2001:db9:%d::/48", i);
    without[i] = route_with(prefix, {flags(static_cast<uint16_t>(0xFFFF & ~cases[i].flag))}, 1);
  }
  start();
  ReadLock lock;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(cases[i].test(with[i]), 1) << cases[i].name;
    EXPECT_EQ(cases[i].test(without[i]), 0) << cases[i].name;
  }
}

TEST_F(AccessorsTest, IPv4BestNextHopIsANonNegativeTableId) {
  PathSpec v6;
  // The top bit makes the signed value negative, and that sign is what marks the path as not IPv4.
  // Table id 5 below is non-negative and counts as IPv4.
  v6.nh_table_id = static_cast<int32_t>(0x80000001u);
  PathSpec v4;
  v4.nh_table_id = 5;
  morva_rte* only_v6 = route_with("2001:db8:1::/48", {v6}, 1);
  morva_rte* has_v4 = route_with("2001:db8:2::/48", {v6, v4}, 2);
  // The IPv4 path is second but the best count is 1, so it must not be considered.
  morva_rte* v4_not_best = route_with("2001:db8:3::/48", {v6, v4}, 1);
  start();
  ReadLock lock;
  EXPECT_EQ(morva_check_route_has_v4_best_nh(only_v6), 0);
  EXPECT_EQ(morva_check_route_has_v4_best_nh(has_v4), 1);
  EXPECT_EQ(morva_check_route_has_v4_best_nh(v4_not_best), 0);
  // The accessor returns the stored value as it is, with the sign bit still in place.
  EXPECT_EQ(morva_get_nh_tableid(morva_link_to<morva_nh>(has_v4->paths)),
            static_cast<int32_t>(0x80000001u));
  EXPECT_EQ(morva_get_nh_tableid(nullptr), 0);
}

TEST_F(AccessorsTest, FirstPathRouteTypes) {
  struct Case {
    uint32_t type;
    int is_static, is_discard, is_lisp;
  };
  // Type 29 is not counted as LISP although its name is "lisp-drop"; of these cases just 26, 27
  // and 28 are. Type 25 answers no to all three questions.
  const Case cases[] = {{2, 1, 0, 0},  {23, 0, 1, 0}, {25, 0, 0, 0}, {26, 0, 0, 1},
                        {27, 0, 0, 1}, {28, 0, 0, 1}, {29, 0, 0, 0}, {0, 0, 0, 0}};
  std::vector<morva_rte*> routes;
  int i = 0;
  for (const Case& c : cases) {
    char prefix[40];
    snprintf(prefix, sizeof prefix, "2001:db8:%d::/48", i++);
    // The second path is static in every route and lies within the best count. If an accessor
    // looked past the first path, the static test would wrongly give 1 for type 23, for example.
    routes.push_back(route_with(prefix, {type(c.type), type(2)}, 2));
  }
  morva_rte* bare = add_route("3001::/16");
  start();
  ReadLock lock;
  for (size_t k = 0; k < routes.size(); ++k) {
    const Case& c = cases[k];
    // No case uses 999, so a match with c.type proves that the output was written.
    uint32_t got = 999;
    EXPECT_EQ(morva_get_route_type(routes[k], &got), 1);
    EXPECT_EQ(got, c.type);
    EXPECT_EQ(morva_is_route_static(routes[k]), c.is_static) << c.type;
    EXPECT_EQ(morva_is_route_discard(routes[k]), c.is_discard) << c.type;
    EXPECT_EQ(morva_is_route_lisp(routes[k]), c.is_lisp) << c.type;
    // The same question put to the path itself must agree with the answer for the route.
    EXPECT_EQ(morva_is_discard_hop(morva_link_to<morva_nh>(routes[k]->paths)), c.is_discard);
  }
  uint32_t untouched = 999;
  // A route without paths has no type: the call returns 0 and leaves the output alone.
  EXPECT_EQ(morva_get_route_type(bare, &untouched), 0);
  EXPECT_EQ(untouched, 999u);
  EXPECT_EQ(morva_get_route_type(routes[0], nullptr), 0);
  EXPECT_EQ(morva_is_discard_hop(nullptr), 0);
}

// Some accessors refuse to answer before start-up, others answer anyway.
TEST_F(AccessorsTest, InitialisationChecks) {
  // The route is given a property for each check to find, so once the view is started every call
  // yields 1. A 0 before that can then be put down to the initialisation check.
  PathSpec spec = type(2);
  spec.flags = MORVA_NH_FLAG_COND;
  spec.distance = 20;
  spec.metric = 300;
  morva_rte* rte = route_with("2001:db8::/48", {spec}, 1);
  {
    auto guard = write_guard();
    // These two flags belong to the route, while the conditional flag above belongs to the path.
    // The inner block releases the guard before the checks run.
    rte->flags = MORVA_RTE_FLAG_CONVERGED | MORVA_RTE_FLAG_AGED;
  }
  struct Check {
    const char* name;
    std::function<int()> call;
    // True when the accessor must answer 0 until start() has run.
    bool checks_init;
  };
  uint8_t distance = 0;
  uint32_t metric = 0;
  const Check checks[] = {
      {"static", [&] { return morva_is_route_static(rte); }, true},
      {"cond", [&] { return morva_route_is_cond_flag_set(rte); }, true},
      {"best count", [&] { return morva_get_best_count(rte); }, true},
      {"conv", [&] { return morva_route_is_conv_flag_set(rte); }, true},
      {"aged", [&] { return morva_is_route_aged(rte); }, true},
      {"metric",
       [&] {
         // Cleared on every call, because the table runs twice and values left from an earlier
         // call could pass for a fresh answer. The result is given through the two outputs, so the
         // lambda turns it into 1 or 0.
         distance = 0;
         metric = 0;
         morva_get_metric(rte, &distance, &metric);
         return distance == 20 && metric == 300 ? 1 : 0;
       },
       true},
      {"type",
       [&] {
         uint32_t t;
         return morva_get_route_type(rte, &t);
       },
       false},
      {"lisp off", [&] { return 1 - morva_is_route_lisp(rte); }, false},
  };
  // The same table runs before and after start(), so the difference between the two rounds comes
  // from start-up and not from the route.
  for (const Check& c : checks) EXPECT_EQ(c.call(), c.checks_init ? 0 : 1) << c.name;
  start();
  ReadLock lock;
  for (const Check& c : checks) EXPECT_EQ(c.call(), 1) << c.name;
}

TEST_F(AccessorsTest, MetricNeedsBothOutputs) {
  PathSpec spec;
  spec.distance = 20;
  spec.metric = 300;
  morva_rte* rte = route_with("2001:db8::/48", {spec}, 1);
  start();
  ReadLock lock;
  uint8_t distance = 7;
  uint32_t metric = 8;
  // With one output missing, the other must not be filled either. The starting values 7 and 8
  // differ from the path's 20 and 300, so a partial write would show.
  morva_get_metric(rte, nullptr, &metric);
  morva_get_metric(rte, &distance, nullptr);
  EXPECT_EQ(distance, 7);
  EXPECT_EQ(metric, 8u);
}

TEST_F(AccessorsTest, DropRouteIsOneDirectBestPathToTheNullInterface) {
  constexpr uint32_t kNull0 = 40;
  platform_test::mark_interface_null(kNull0);
  morva_rte* drop = route_with("2001:db8:1::/48", {direct("::", kNull0)}, 1);
  // Both paths lead to the null interface, yet two best paths already rule out a drop route.
  morva_rte* two = route_with("2001:db8:2::/48", {direct("::", kNull0), direct("::", kNull0)}, 2);
  morva_rte* real = route_with("2001:db8:3::/48", {direct("fe80::1", 3)}, 1);
  morva_pib* bgp = add_client("bgp");
  morva_rte* recursive = add_route("2001:db8:4::/48");
  // The next hop lies inside 2001:db8:1::/48, the prefix of the drop route, but pointing into a
  // drop route does not make this one a drop route.
  add_recursive_path(recursive, bgp, "2001:db8:1::1");
  start();
  ReadLock lock;
  EXPECT_EQ(morva_is_route_drop(drop), 1);
  EXPECT_EQ(morva_is_route_drop(two), 0);
  EXPECT_EQ(morva_is_route_drop(real), 0);
  EXPECT_EQ(morva_is_route_drop(recursive), 0);
  EXPECT_EQ(morva_is_route_drop(nullptr), 0);
}

TEST_F(AccessorsTest, NextHopOfTheFirstPathDirectResolvedAndUnresolved) {
  morva_pib* bgp = add_client("bgp");
  morva_rte* direct_route = route_with("2001:db8:1::/48", {direct("fe80::9", 9)}, 1);
  morva_rte* resolved = add_route("2001:db8:2::/48");
  add_recursive_path(resolved, bgp, "2001:db8:ffff::1");
  // Supplies the gateway and interface for the recursive next hop. The accessor must report these,
  // fe80::77 and 12, and not the address the path was given. The third route's next hop gets no
  // such entry.
  resolve("2001:db8:ffff::1", "fe80::77", 12);
  morva_rte* unresolved = add_route("2001:db8:3::/48");
  add_recursive_path(unresolved, bgp, "2001:db8:eeee::1");
  start();
  ReadLock lock;
  uint8_t gateway[MORVA_IPV6_LEN];
  uint32_t iod = 0;
  morva_get_nexthop_and_iod(direct_route, gateway, &iod);
  EXPECT_EQ(text(gateway), "fe80::9");
  EXPECT_EQ(iod, 9u);
  morva_get_nexthop_and_iod(resolved, gateway, &iod);
  EXPECT_EQ(text(gateway), "fe80::77");
  EXPECT_EQ(iod, 12u);
  // Reset because it still holds 12; the call must write the interface even when no gateway buffer
  // is passed.
  iod = 0;
  morva_get_nexthop_and_iod(direct_route, nullptr, &iod);
  EXPECT_EQ(iod, 9u);

  // Fill values that no route here would produce, so an unresolved next hop can be seen to leave
  // both outputs untouched.
  memset(gateway, 0xAA, sizeof gateway);
  iod = 5555;
  morva_get_nexthop_and_iod(unresolved, gateway, &iod);
  EXPECT_EQ(gateway[0], 0xAA);
  EXPECT_EQ(iod, 5555u);
  // After closing, the route that gave interface 9 above gives nothing, and the output keeps 5555.
  morva_api_close();
  morva_get_nexthop_and_iod(direct_route, gateway, &iod);
  EXPECT_EQ(iod, 5555u);
}

TEST_F(AccessorsTest, GatewayByInterfaceTakesTheLastMatchingDirectPath) {
  morva_pib* bgp = add_client("bgp");
  morva_rte* rte = route_with(
      "2001:db8::/48", {direct("fe80::1", 4), direct("fe80::2", 5), direct("fe80::3", 4)}, 1);
  add_recursive_path(rte, bgp, "2001:db8:ffff::1");
  start();
  ReadLock lock;
  Addr a = addr("2001:db8::");
  uint8_t gateway[MORVA_IPV6_LEN];
  morva_get_nexthop_from_iod(kDefaultTableId, a.data(), 48, 4, gateway);
  EXPECT_EQ(text(gateway), "fe80::3");
  morva_get_nexthop_from_iod(kDefaultTableId, a.data(), 48, 5, gateway);
  EXPECT_EQ(text(gateway), "fe80::2");
  memset(gateway, 0xAA, sizeof gateway);
  // Two misses share one buffer: interface 6 is on no path, and length 64 does not match the
  // stored /48. Neither may write to it.
  morva_get_nexthop_from_iod(kDefaultTableId, a.data(), 48, 6, gateway);
  morva_get_nexthop_from_iod(kDefaultTableId, a.data(), 64, 4, gateway);
  EXPECT_EQ(gateway[0], 0xAA);
  // Nothing can be compared here; the call just has to return with a null buffer.
  morva_get_nexthop_from_iod(kDefaultTableId, a.data(), 48, 4, nullptr);
}

TEST_F(AccessorsTest, HardwareState) {
  morva_rte* programmed = route_with("2001:db8:1::/48", {flags(0)}, 1);
  // The pointer is not kept, since the accessor finds the route by table, prefix and length.
  route_with("2001:db8:2::/48", {flags(0)}, 1);
  {
    auto guard = write_guard();
    programmed->in_hw = 1;
  }
  start();
  Addr a1 = addr("2001:db8:1::");
  Addr a2 = addr("2001:db8:2::");
  Addr a3 = addr("2001:db8:3::");
  uint32_t found = 77;
  // The return value says whether the route is programmed, while found says whether it exists. The
  // second route exists but is not programmed, giving 0 and 1; the third does not exist, giving 0
  // and 0.
  EXPECT_EQ(morva_is_route_in_hw(kDefaultTableId, a1.data(), 48, &found), 1);
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(morva_is_route_in_hw(kDefaultTableId, a2.data(), 48, &found), 0);
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(morva_is_route_in_hw(kDefaultTableId, a3.data(), 48, &found), 0);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(morva_is_route_in_hw(kDefaultTableId, a1.data(), 48, nullptr), 1);
  // This test takes no ReadLock, so the thread must hold none after these calls; an accessor that
  // kept one would show up here.
  EXPECT_EQ(morva_have_rdlock_inline(), 0);
}

TEST_F(AccessorsTest, PathAccessors) {
  PathSpec spec;
  spec.tag = 4242;
  // Two paths from the same spec, of which only the first is given a label below, so the label is
  // what tells them apart.
  morva_rte* rte = route_with("2001:db8::/48", {spec, spec}, 1);
  morva_nh* with_label = morva_link_to<morva_nh>(rte->paths);
  morva_nh* without = morva_link_to<morva_nh>(with_label->next);
  const uint8_t label[4] = {1, 2, 3, 4};
  ASSERT_TRUE(store().set_path_nhlfe(with_label, label, sizeof label));
  start();
  ReadLock lock;
  uint32_t tag = 0;
  // Stands in for a context: its address is passed only because a null context is refused.
  int ctx = 0;
  EXPECT_EQ(morva_nh_get_tag(&ctx, with_label, &tag), 1);
  EXPECT_EQ(tag, 4242u);
  // Cleared so that the three refused calls, each with one null argument, can be shown to write
  // nothing.
  tag = 0;
  EXPECT_EQ(morva_nh_get_tag(nullptr, with_label, &tag), 0);
  EXPECT_EQ(morva_nh_get_tag(&ctx, nullptr, &tag), 0);
  EXPECT_EQ(morva_nh_get_tag(&ctx, with_label, nullptr), 0);
  EXPECT_EQ(tag, 0u);
  auto* nhlfe = static_cast<uint8_t*>(morva_nh_nhlfe_get(with_label));
  ASSERT_NE(nhlfe, nullptr);
  // The accessor points 8 bytes into the linked block, where the label bytes begin, and not at the
  // start of the block.
  EXPECT_EQ(nhlfe, static_cast<uint8_t*>(morva_link_ptr(with_label->nhlfe)) + 8);
  EXPECT_EQ(memcmp(nhlfe, label, sizeof label), 0);
  EXPECT_EQ(morva_nh_nhlfe_get(without), nullptr);
  EXPECT_EQ(morva_nh_nhlfe_get(nullptr), nullptr);
}

}  // namespace
}  // namespace morva::testing
