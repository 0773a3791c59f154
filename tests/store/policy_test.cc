// The policy level: adding and removing one client's path keeps the list best-first, the counts
// right and every path held by its owner's contribution.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/rib_fixture.h"

namespace morva::testing {
namespace {

using store::PathSpec;

// Checks what every route built through the policy level must satisfy.
void expect_consistent_with_max(const morva_rte* rte, size_t max_best) {
  // The unicast and multicast lists are kept apart, each with its own order and its own best
  // count, so both go through the same checks.
  for (bool multicast : {false, true}) {
    const std::vector<morva_nh*> paths = list_paths(rte, multicast);
    const uint8_t best = multicast ? rte->mbest_count : rte->best_count;
    for (size_t i = 1; i < paths.size(); ++i) {
      // Comparing neighbours is enough, because an order that holds between each pair holds for
      // the whole list. Equal distance and metric are allowed, since ties may stand in any order
      // as far as this check goes.
      const bool ordered = paths[i - 1]->distance < paths[i]->distance ||
                           (paths[i - 1]->distance == paths[i]->distance &&
                            paths[i - 1]->metric <= paths[i]->metric);
      EXPECT_TRUE(ordered) << "path " << i << " of the " << (multicast ? "m" : "") << "paths list";
    }
    size_t expected_best = 0;
    // Recounts the paths at the head that tie with the first one and stops at the cap. Paths
    // (1,0), (1,0), (2,0) with a cap of 3 give 2. An empty list gives 0, as the size test comes
    // before paths[0] is read.
    while (expected_best < paths.size() && expected_best < max_best &&
           paths[expected_best]->distance == paths[0]->distance &&
           paths[expected_best]->metric == paths[0]->metric) {
      ++expected_best;
    }
    EXPECT_EQ(expected_best, best);
    for (const morva_nh* nh : paths) {
      const auto* nib = morva_link_to<morva_nib>(nh->nib);
      ASSERT_NE(nib, nullptr);
      const auto* pib = morva_link_to<morva_pib>(nib->pib);
      // The list a path is on follows from its client's flag, reached through the block, and not
      // from anything stored in the path.
      EXPECT_EQ(multicast, (pib->flags & MORVA_PIB_FLAG_MULTICAST) != 0);
    }
  }
  // Every path on a chain is on a list, and every listed path is on exactly one chain: the one
  // of its owner's contribution, on the side its block chooses.
  size_t chained = 0;
  for (bool mclients : {false, true}) {
    for (const morva_rte_nib* c : contributions(rte, mclients)) {
      const auto* nib = morva_link_to<morva_nib>(c->nib);
      ASSERT_NE(nib, nullptr);
      EXPECT_EQ(mclients, (nib->flags & MORVA_NIB_FLAG_MULTICAST) != 0);
      const std::vector<morva_nh*> chain = chain_paths(c);
      // A contribution has to go with its last path; an empty one would keep the client tied to a
      // route it no longer has a path on.
      EXPECT_FALSE(chain.empty()) << "a contribution without paths stayed";
      for (const morva_nh* nh : chain) {
        // Path and contribution name the same block. This also rules out one path on the chains of
        // two different blocks.
        EXPECT_EQ(nh->nib, c->nib);
        const auto listed_u = list_paths(rte, false);
        const auto listed_m = list_paths(rte, true);
        // The counts on both lists add up to one, so a path that is on both lists, or twice on
        // one, fails as well as a path on neither.
        EXPECT_TRUE(std::count(listed_u.begin(), listed_u.end(), nh) +
                        std::count(listed_m.begin(), listed_m.end(), nh) ==
                    1);
      }
      chained += chain.size();
    }
  }
  // The loop above shows that each chained path is listed. Equal totals then show the reverse,
  // that no listed path lacks a chain.
  EXPECT_EQ(list_paths(rte, false).size() + list_paths(rte, true).size(), chained);
}

void expect_consistent(const morva_rte* rte) {
  // 255 is the largest value the best count can hold, so for the short lists in these tests the
  // cap plays no part.
  expect_consistent_with_max(rte, 255);
}

std::vector<std::pair<int, uint32_t>> order_of(const morva_rte* rte, bool multicast = false) {
  std::vector<std::pair<int, uint32_t>> out;
  for (const morva_nh* nh : list_paths(rte, multicast)) out.emplace_back(nh->distance, nh->metric);
  return out;
}

class BestPaths : public RibFixture {};

// One row of the ordering test: the paths are added one at a time in the given order, and the list
// is compared once they are all in.
struct OrderCase {
  const char* name;
  std::vector<std::pair<int, uint32_t>> added;     // (distance, metric) in the order added
  std::vector<std::pair<int, uint32_t>> expected;  // list order afterwards
  uint8_t best_count;
};

TEST_F(BestPaths, ListIsOrderedByDistanceThenMetricAndEqualBestAreAllBest) {
  const OrderCase cases[] = {
      {"single", {{1, 0}}, {{1, 0}}, 1},
      {"better distance goes first", {{110, 5}, {20, 50}}, {{20, 50}, {110, 5}}, 1},
      {"metric breaks a distance tie",
       {{110, 30}, {110, 10}, {110, 20}},
       {{110, 10}, {110, 20}, {110, 30}},
       1},
      {"ecmp", {{110, 10}, {110, 10}, {110, 10}}, {{110, 10}, {110, 10}, {110, 10}}, 3},
      {"ecmp after a worse path", {{200, 0}, {20, 7}, {20, 7}}, {{20, 7}, {20, 7}, {200, 0}}, 2},
      {"distance beats metric",
       {{20, 900}, {1, 1000}, {20, 1}},
       {{1, 1000}, {20, 1}, {20, 900}},
       1},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's index goes into the prefix and the client names, so the fourth row uses
    // 2001:db8:3::/48 with clients c3-0, c3-1 and c3-2. Each path gets a client of its own, which
    // keeps the order independent of how one client's paths are chained.
    morva_rte* rte = add_route(("2001:db8:" + std::to_string(&c - cases) + "::/48").c_str());
    ASSERT_NE(rte, nullptr);
    int n = 0;
    for (auto [distance, metric] : c.added) {
      morva_pib* pib =
          add_client(("c" + std::to_string(&c - cases) + "-" + std::to_string(n++)).c_str());
      ASSERT_NE(pib, nullptr);
      ASSERT_NE(add_path(rte, pib, "fe80::1", 3, static_cast<uint8_t>(distance), metric), nullptr);
      // Checked after every add, since a wrong count or position in between could be hidden by the
      // final state.
      expect_consistent(rte);
    }
    EXPECT_EQ(c.expected, order_of(rte));
    EXPECT_EQ(c.best_count, rte->best_count);
    // None of these clients is multicast, so that side must stay empty.
    EXPECT_EQ(0, rte->mbest_count);
    EXPECT_EQ(0u, rte->mpaths);
    for (morva_pib* pib = morva_pib_from_next_link(store().pib_root()->first_pib); pib;) {
      // The next client is read before this one is removed, because the removal frees the record
      // holding the link. Emptying the list also removes the row's route.
      morva_pib* next = morva_pib_from_next_link(pib->next);
      store().remove_client(pib);
      pib = next;
    }
  }
}

TEST_F(BestPaths, EqualPathsKeepTheOrderTheyCameIn) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* a = add_client("a");
  morva_pib* b = add_client("b");
  morva_nh* first = add_path(rte, a, "fe80::1", 1, 110, 10);
  morva_nh* second = add_path(rte, b, "fe80::2", 2, 110, 10);
  morva_nh* third = add_path(rte, a, "fe80::3", 3, 110, 10);
  // The third path belongs to the same client as the first, yet it stays behind b's: ties are kept
  // by arrival and not grouped by client.
  EXPECT_EQ((std::vector<morva_nh*>{first, second, third}), list_paths(rte));
  EXPECT_EQ(3, rte->best_count);
  expect_consistent(rte);
}

TEST_F(BestPaths, OneClientsPathsShareOneContributionInTheOrderAdded) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* ospf = add_client("ospf", 5);
  morva_pib* bgp = add_client("bgp", 6);
  morva_nh* o1 = add_path(rte, ospf, "fe80::1", 1, 110, 20);
  morva_nh* b1 = add_path(rte, bgp, "fe80::2", 2, 20, 0);
  morva_nh* o2 = add_path(rte, ospf, "fe80::3", 3, 110, 10);

  const auto side = contributions(rte);
  ASSERT_EQ(2u, side.size());
  // The contributions stand in the order in which the clients first added a path, so ospf comes
  // first although bgp has the better distance.
  EXPECT_EQ(store().find_nib(ospf, kDefaultTableId), morva_link_to<morva_nib>(side[0]->nib));
  EXPECT_EQ((std::vector<morva_nh*>{o1, o2}), chain_paths(side[0]));
  EXPECT_EQ((std::vector<morva_nh*>{b1}), chain_paths(side[1]));
  // The list and the chain order the same paths differently. The list sorts b1 (20,0), o2
  // (110,10), o1 (110,20), while ospf's chain keeps its arrival order of o1, o2.
  EXPECT_EQ((std::vector<morva_nh*>{b1, o2, o1}), list_paths(rte));
  EXPECT_EQ(1, rte->best_count);
  expect_consistent(rte);
}

TEST_F(BestPaths, RemovingAPathReordersAndRecounts) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* a = add_client("a");
  morva_pib* b = add_client("b");
  morva_nh* best = add_path(rte, a, "fe80::1", 1, 1, 0);
  morva_nh* ecmp1 = add_path(rte, b, "fe80::2", 2, 110, 10);
  morva_nh* ecmp2 = add_path(rte, a, "fe80::3", 3, 110, 10);
  ASSERT_EQ(1, rte->best_count);

  // While the path at distance 1 is present it is best alone. Its removal makes the two (110,10)
  // paths the head of the list, so the count has to rise from 1 to 2 on a removal.
  ASSERT_TRUE(store().remove_path(rte, best));
  EXPECT_EQ((std::vector<morva_nh*>{ecmp1, ecmp2}), list_paths(rte));
  EXPECT_EQ(2, rte->best_count);
  expect_consistent(rte);

  ASSERT_TRUE(store().remove_path(rte, ecmp1));
  EXPECT_EQ(1, rte->best_count);
  // The remaining contribution is a's, which still holds ecmp2.
  EXPECT_TRUE(contributions(rte).size() == 1) << "b's contribution must go with its last path";
  expect_consistent(rte);
}

TEST_F(BestPaths, RemovingTheLastPathRemovesTheRouteUnlessAskedToKeepIt) {
  store::Prefix p;
  ASSERT_TRUE(store::parse_prefix("2001:db8:1::/48", &p));
  morva_pib* a = add_client("a");
  morva_rte* kept = add_route("2001:db8:1::/48");
  // The false keeps the route in the table with nothing on it: no paths, no contributions and a
  // best count of zero. Callers that go on using the route pointer after a removal depend on this.
  ASSERT_TRUE(store().remove_path(kept, add_path(kept, a, "fe80::1", 1), false));
  EXPECT_EQ(kept, store().find_route(default_table(), p));
  EXPECT_EQ(0u, kept->paths);
  EXPECT_EQ(0u, kept->clients);
  EXPECT_EQ(0, kept->best_count);

  ASSERT_NE(add_path(kept, a, "fe80::1", 1), nullptr);
  // Without that argument the route goes with its last path, so `kept` must not be used after this
  // call.
  ASSERT_TRUE(store().remove_path(kept, morva_link_to<morva_nh>(kept->paths)));
  EXPECT_EQ(nullptr, store().find_route(default_table(), p));
}

TEST_F(BestPaths, RemovingOneClientsPathsLeavesTheOthers) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* a = add_client("a");
  morva_pib* b = add_client("b");
  morva_pib* idle = add_client("idle");
  add_path(rte, a, "fe80::1", 1, 1, 0);
  morva_nh* b1 = add_path(rte, b, "fe80::2", 2, 110, 0);
  add_path(rte, a, "fe80::3", 3, 110, 0);
  morva_nh* b2 = add_path(rte, b, "fe80::4", 4, 110, 0);
  // Gives the idle client a block in this table, so that the refusal below comes from having no
  // paths on the route and not from having no block.
  store().nib_for(idle, kDefaultTableId);

  EXPECT_FALSE(store().remove_client_paths(rte, idle)) << "no paths of its own";
  // The list is a, b, a, b by now, with a's paths at positions one and three. Both have to be
  // unlinked while b's keep their order and become best together.
  ASSERT_TRUE(store().remove_client_paths(rte, a));
  EXPECT_EQ((std::vector<morva_nh*>{b1, b2}), list_paths(rte));
  EXPECT_EQ(2, rte->best_count);
  expect_consistent(rte);

  store::Prefix p;
  ASSERT_TRUE(store::parse_prefix("2001:db8::/32", &p));
  // Removing a client's paths drops a route it leaves empty, just as removing the last single path
  // does.
  ASSERT_TRUE(store().remove_client_paths(rte, b));
  EXPECT_EQ(nullptr, store().find_route(default_table(), p));
}

TEST_F(BestPaths, RemovingAPathOfAnotherRouteIsRefused) {
  morva_pib* a = add_client("a");
  morva_rte* one = add_route("2001:db8:1::/48");
  morva_rte* two = add_route("2001:db8:2::/48");
  morva_nh* nh = add_path(one, a, "fe80::1", 1);
  // The same client has a path here too, so finding its contribution on this route is not enough:
  // the removal has to find the path itself on the chain.
  add_path(two, a, "fe80::2", 2);
  EXPECT_FALSE(store().remove_path(two, nh));
  EXPECT_EQ((std::vector<morva_nh*>{nh}), list_paths(one));
}

TEST_F(BestPaths, MulticastClientPathsGoOnTheMulticastSide) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* uni = add_client("ospf");
  morva_pib* multi = add_client("mrib", 0, MORVA_PIB_FLAG_MULTICAST);
  // Both sides hold a path at once, so the single best path of one side must not be affected by
  // the better distance on the other.
  morva_nh* u = add_path(rte, uni, "fe80::1", 1, 110, 1);
  morva_nh* m2 = add_path(rte, multi, "fe80::2", 2, 20, 5);
  morva_nh* m1 = add_path(rte, multi, "fe80::3", 3, 20, 1);

  EXPECT_EQ((std::vector<morva_nh*>{u}), list_paths(rte, false));
  EXPECT_EQ((std::vector<morva_nh*>{m1, m2}), list_paths(rte, true));
  EXPECT_EQ(1, rte->best_count);
  EXPECT_EQ(1, rte->mbest_count);
  ASSERT_EQ(1u, contributions(rte, true).size());
  // The multicast side keeps the same two orders as the unicast side: m1 leads the list by its
  // metric, and m2 leads the chain because it came first.
  EXPECT_EQ((std::vector<morva_nh*>{m2, m1}), chain_paths(contributions(rte, true)[0]));
  EXPECT_EQ(MORVA_NIB_FLAG_MULTICAST, store().find_nib(multi, kDefaultTableId)->flags);
  expect_consistent(rte);

  ASSERT_TRUE(store().remove_path(rte, m1));
  EXPECT_EQ((std::vector<morva_nh*>{m2}), list_paths(rte, true));
  EXPECT_EQ(1, rte->mbest_count);
  EXPECT_EQ(1, rte->best_count) << "the unicast side is left alone";
  expect_consistent(rte);
}

TEST_F(BestPaths, PathInATableTheClientHasNoBlockInYetCreatesTheBlock) {
  morva_tib* vrf = add_table(0x80000005u, "base", "red");
  ASSERT_NE(vrf, nullptr);
  morva_pib* a = add_client("a");
  // Makes sure that the block is not there beforehand, so that the one found afterwards was
  // created by adding the path.
  EXPECT_EQ(nullptr, store().find_nib(a, 0x80000005u));
  morva_nh* nh = add_path(add_route(vrf, "2001:db8::/32"), a, "fe80::1", 1);
  ASSERT_NE(nh, nullptr);
  morva_nib* nib = store().find_nib(a, 0x80000005u);
  ASSERT_NE(nib, nullptr);
  // The new block has to be connected both ways: the path leads to the block, and the block leads
  // to its client and carries the table's number.
  EXPECT_EQ(morva_ptr_link(nib), nh->nib);
  EXPECT_EQ(morva_ptr_link(a), nib->pib);
  EXPECT_EQ(0x80000005u, nib->table_id);
}

TEST_F(BestPaths, BestCountStopsAtTheConfiguredMaximum) {
  struct Case {
    uint8_t max;
    int equal_paths;
    uint8_t expected;
  } cases[] = {{255, 5, 5}, {2, 5, 2}, {1, 3, 1}, {0, 3, 1}, {4, 4, 4}};
  morva_pib* a = add_client("a");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "max " << int{c.max});
    // The cap is set before the row's route exists, so all of its counting is done under that cap.
    store().set_max_best_paths(c.max);
    morva_rte* rte = add_route(("2001:db8:" + std::to_string(n++) + "::/48").c_str());
    // The worse path is added first, so each equal path has to be placed ahead of it and not just
    // appended.
    add_path(rte, a, "fe80::9", 9, 200, 0);
    // The same client adds the same gateway repeatedly. The policy level makes a separate path
    // each time and does not merge them.
    for (int i = 0; i < c.equal_paths; ++i)
      ASSERT_NE(add_path(rte, a, "fe80::1", 1, 20, 5), nullptr);
    EXPECT_EQ(c.expected, rte->best_count);
    EXPECT_EQ(200, list_paths(rte).back()->distance) << "the worse path stays last";
  }
}

TEST_F(BestPaths, ClientPathsFollowTheContributionsChain) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* a = add_client("a");
  morva_pib* b = add_client("b");
  morva_pib* idle = add_client("idle");
  morva_nh* a1 = add_path(rte, a, "fe80::1", 1, 110, 9);
  morva_nh* b1 = add_path(rte, b, "fe80::2", 2, 1, 0);
  morva_nh* a2 = add_path(rte, a, "fe80::3", 3, 110, 1);
  // The route's list holds a2 ahead of a1 because of its metric, so this result can come only from
  // the chain. A client without paths and a null client both give an empty result.
  EXPECT_EQ((std::vector<morva_nh*>{a1, a2}), store().client_paths(rte, a));
  EXPECT_EQ((std::vector<morva_nh*>{b1}), store().client_paths(rte, b));
  EXPECT_TRUE(store().client_paths(rte, idle).empty());
  EXPECT_TRUE(store().client_paths(rte, nullptr).empty());
}

// A path as the model knows it: which client, its order of arrival, distance and metric.
struct ModelPath {
  int client;
  int serial;
  uint8_t distance;
  uint32_t metric;
  // Valid until the path is removed; the model drops its entry in the same step, so a freed path
  // is never compared.
  morva_nh* nh;
};

// Random adds and removals from several clients, one of them multicast, over a few routes; after
// every step each list must be the model's stable order and the counts the model's.
TEST_F(BestPaths, RandomAddsAndRemovalsMatchAModel) {
  constexpr int kClients = 4;
  constexpr int kRoutes = 3;
  constexpr int kSteps = 1500;
  constexpr uint8_t kMaxBest = 3;
  store().set_max_best_paths(kMaxBest);
  morva_pib* pibs[kClients];
  for (int i = 0; i < kClients; ++i) {
    // Only the last client is multicast. The comparison below tells the sides apart by that index.
    pibs[i] = add_client(("c" + std::to_string(i)).c_str(), 0,
                         i == kClients - 1 ? MORVA_PIB_FLAG_MULTICAST : 0);
    ASSERT_NE(pibs[i], nullptr);
  }
  // ::/0 is included so that the shortest possible prefix goes through the same adds and removals
  // as the ordinary ones.
  const char* prefixes[kRoutes] = {"2001:db8:1::/48", "2001:db8:2::/48", "::/0"};
  std::vector<ModelPath> model[kRoutes];
  // The seed is fixed, so a failure reported at some step can be reproduced.
  std::mt19937 random(20261222);
  int serial = 0;

  for (int step = 0; step < kSteps; ++step) {
    const int r = static_cast<int>(random() % kRoutes);
    store::Prefix prefix;
    ASSERT_TRUE(store::parse_prefix(prefixes[r], &prefix));
    std::vector<ModelPath>& paths = model[r];
    // An empty route always gets an add, and the others get one with a chance of 3 in 5. The lists
    // therefore tend to grow but still shrink to nothing at times, which exercises removal of the
    // route.
    if (paths.empty() || random() % 5 < 3) {
      const int client = static_cast<int>(random() % kClients);
      // Distances 1 to 3 and metrics 0 to 2 allow only nine combinations, so ties and capped best
      // counts come up often.
      const auto distance = static_cast<uint8_t>(1 + random() % 3);
      const auto metric = static_cast<uint32_t>(random() % 3);
      // For a prefix that is already in the table this has to return the existing route, since the
      // model goes on adding to the same list.
      morva_rte* rte = add_route(prefixes[r]);
      ASSERT_NE(rte, nullptr);
      morva_nh* nh = add_path(rte, pibs[client], "fe80::1", 1, distance, metric);
      ASSERT_NE(nh, nullptr);
      paths.push_back({client, serial++, distance, metric, nh});
    } else {
      const size_t victim = random() % paths.size();
      morva_rte* rte = store().find_route(default_table(), prefix);
      ASSERT_NE(rte, nullptr);
      ASSERT_TRUE(store().remove_path(rte, paths[victim].nh));
      // erase closes the gap without reordering, so the vector stays in order of arrival, which
      // the stable sort and the chain check both need.
      paths.erase(paths.begin() + static_cast<long>(victim));
    }

    morva_rte* rte = store().find_route(default_table(), prefix);
    if (paths.empty()) {
      // The default removal takes the route with its last path. There is then no list left to
      // compare, so the step ends here.
      ASSERT_EQ(nullptr, rte) << "step " << step << ": an empty route stayed";
      continue;
    }
    ASSERT_NE(rte, nullptr);
    expect_consistent_with_max(rte, kMaxBest);
    for (bool multicast : {false, true}) {
      std::vector<ModelPath> side;
      for (const ModelPath& p : paths) {
        if ((p.client == kClients - 1) == multicast) side.push_back(p);
      }
      // Stability matters here: paths equal in distance and metric keep the model's order of
      // arrival, which is the order the store promises for ties.
      std::stable_sort(side.begin(), side.end(), [](const ModelPath& x, const ModelPath& y) {
        return x.distance != y.distance ? x.distance < y.distance : x.metric < y.metric;
      });
      std::vector<morva_nh*> expected;
      for (const ModelPath& p : side) expected.push_back(p.nh);
      ASSERT_EQ(expected, list_paths(rte, multicast)) << "step " << step;
    }
    // A client's chain is compared without sorting, because the store keeps it in the order of
    // arrival.
    for (int client = 0; client < kClients; ++client) {
      std::vector<morva_nh*> chain;
      for (const ModelPath& p : paths) {
        if (p.client == client) chain.push_back(p.nh);
      }
      ASSERT_EQ(chain, store().client_paths(rte, pibs[client])) << "step " << step;
    }
    // Each block's list of routes holds exactly the routes where the client has paths.
    for (int client = 0; client < kClients; ++client) {
      // A set, because several paths of one client on one route must still list that route only
      // once.
      std::set<morva_rte*> expected;
      for (int other = 0; other < kRoutes; ++other) {
        store::Prefix q;
        ASSERT_TRUE(store::parse_prefix(prefixes[other], &q));
        for (const ModelPath& p : model[other]) {
          if (p.client == client) expected.insert(store().find_route(default_table(), q));
        }
      }
      const std::vector<morva_rte*> listed =
          store().client_routes(store().find_nib(pibs[client], kDefaultTableId));
      ASSERT_EQ(expected, std::set<morva_rte*>(listed.begin(), listed.end())) << "step " << step;
      // Turning the list into a set hides repeated routes, so the sizes are compared as well: a
      // route listed twice would pass the line above and fail here.
      ASSERT_EQ(expected.size(), listed.size()) << "step " << step;
    }
  }
}

// Removing a client reaches its routes through its blocks' lists in every table, also when it
// has paths that no contribution holds (which only the low level builds).
TEST_F(BestPaths, RemovingAClientTakesItsPathsFromEveryTable) {
  morva_tib* red = add_table(0x80000005u, "base", "red");
  morva_pib* a = add_client("a");
  morva_pib* b = add_client("b");
  morva_rte* shared = add_route("2001:db8::/32");
  morva_rte* own = add_route("2001:db9::/32");
  morva_rte* in_red = add_route(red, "2001:db8::/32");
  add_path(shared, a, "fe80::1", 1, 1, 0);
  morva_nh* kept = add_path(shared, b, "fe80::2", 2, 20, 0);
  add_path(own, a, "fe80::3", 3);
  add_path(in_red, a, "fe80::4", 4);
  // The block lists the newest route first: `own` got its first path from this client after
  // `shared` did.
  EXPECT_EQ((std::vector<morva_rte*>{own, shared}),
            store().client_routes(store().find_nib(a, kDefaultTableId)));
  EXPECT_EQ((std::vector<morva_rte*>{in_red}),
            store().client_routes(store().find_nib(a, 0x80000005u)));

  ASSERT_TRUE(store().remove_client(a));
  // `shared` keeps b's path, and its best count now describes that path, which ranked second while
  // a's was there.
  EXPECT_EQ((std::vector<morva_nh*>{kept}), list_paths(shared));
  EXPECT_EQ(1, shared->best_count);
  expect_consistent(shared);
  store::Prefix p;
  ASSERT_TRUE(store::parse_prefix("2001:db9::/32", &p));
  EXPECT_EQ(nullptr, store().find_route(default_table(), p));
  ASSERT_TRUE(store::parse_prefix("2001:db8::/32", &p));
  // The same prefix was in two tables with different outcomes. In red only a had a path, so the
  // route is gone there, while the default table still has its own.
  EXPECT_EQ(nullptr, store().find_route(red, p));
  EXPECT_EQ(0u, red->route_count);

  // A listed path of b's that no contribution holds.
  morva_nib* nib = store().nib_for(b, kDefaultTableId);
  morva_rte* loose = add_route("2001:dba::/32");
  store::PathSpec spec;
  morva_nh* unheld = store().new_path(nib, spec);
  // The low-level call only links the path into the list. No contribution is made, so the removal
  // cannot find this path through a chain and has to recognise it by its block.
  store().append_to_list(loose, unheld, false);
  const uint64_t blocks = store().main_stats().blocks_in_use;
  ASSERT_TRUE(store().remove_client(b));
  ASSERT_TRUE(store::parse_prefix("2001:dba::/32", &p));
  EXPECT_EQ(nullptr, store().find_route(default_table(), p)) << "b's unheld path stayed";
  ASSERT_TRUE(store::parse_prefix("2001:db8::/32", &p));
  // b was the last client on this route as well, so removing it takes both the ordinary route and
  // the loose one.
  EXPECT_EQ(nullptr, store().find_route(default_table(), p));
  // The count was taken after the unheld path had been made, so a drop shows that records were
  // given back and not merely unlinked.
  EXPECT_GT(blocks, store().main_stats().blocks_in_use);
}

}  // namespace
}  // namespace morva::testing
