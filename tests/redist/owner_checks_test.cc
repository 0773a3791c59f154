// Owner and type checks: owner names, paths of a client type, where a client stands on a route.
#include <cstring>
#include <string>

#include "paths/paths_fixture.h"

namespace morva::testing {
namespace {

// Checks the questions that can be asked about who stands behind a route: the name of a path's
// owner, whether a client of some type has a path there, and whether a given client holds a best
// path or a certain next hop. Cases place paths for one or more clients, set the best counts by
// hand where they matter and compare the returned codes. The calls take the prefix as raw bytes,
// which pfx keeps in a member of the fixture so that the pointer outlives the function.
class OwnerChecksTest : public PathsFixture {
 protected:
  // Each call writes the same bytes into the same member, so pointers from earlier calls keep
  // reading 2001:db8::.
  const uint8_t* pfx() {
    prefix_ = ip("2001:db8::");
    return prefix_.data();
  }
  addr16 prefix_{};
};

TEST_F(OwnerChecksTest, OwnerNameMatchesByPrefixOfTheName) {
  morva_pib* bgp = add_client("bgp-100");
  morva_rte* rte = add_route("2001:db8::/32");
  place(rte, bgp, direct("fe80::1", 1));
  counts(rte, 1);
  char name[MORVA_NAME_LEN] = {};
  ASSERT_EQ(morva_get_nh_owner(rte, list_paths(rte)[0], name), 1);
  EXPECT_STREQ(name, "bgp-100");
  struct kase {
    const char* name;
    int result;
  };
  // The given name has to be a leading part of the owner's name: bgp matches bgp-100, while
  // bgp-100x runs one character past it and fails.
  for (const kase& k :
       {kase{"bgp", 1}, kase{"bgp-100", 1}, kase{"bgp-100x", 0}, kase{"ospf", 0}, kase{"", 1}}) {
    EXPECT_EQ(morva_match_route_owner(kDefaultTableId, pfx(), 32, k.name), k.result) << k.name;
  }
  EXPECT_EQ(morva_match_route_owner(kDefaultTableId, pfx(), 32, nullptr), 0);
  EXPECT_EQ(morva_match_route_owner(kDefaultTableId, pfx(), 48, ""), 0);  // no such route
}

// The owner is read through the path's links alone: a missing block or client gives 0 and leaves
// the buffer alone, and the caller that holds the route is not asked whether start-up completed.
TEST_F(OwnerChecksTest, NextHopOwnerFollowsThePathsBlockToItsClient) {
  morva_pib* ospf = add_client("ospf-1");
  morva_rte* rte = add_route("2001:db8::/32");
  morva_nh* nh = place(rte, ospf, direct("fe80::1", 1));
  counts(rte, 1);
  char name[MORVA_NAME_LEN];
  memset(name, 'x', sizeof name);

  const uint32_t api = morva_api;
  // The value is cleared for this one call and put back at once, so the rest of the case and the
  // teardown run with the library started.
  morva_api = 0;
  EXPECT_EQ(morva_get_nh_owner(rte, nh, name), 1);
  morva_api = api;
  // The whole buffer is compared: 6 characters and 27 zero bytes make 33, so the call must also
  // clear the x fill behind the name.
  EXPECT_EQ(std::string(name, MORVA_NAME_LEN), std::string("ospf-1") + std::string(27, '\0'));

  auto* nib = morva_link_to<morva_nib>(nh->nib);
  // Both links are saved before they are cut, so each break can be tested alone and the path is
  // whole again before the RIB is torn down.
  const morva_link pib = nib->pib;
  const morva_link nib_link = nh->nib;
  memset(name, 'x', sizeof name);
  {
    auto guard = write_guard();
    nib->pib = 0;
  }
  EXPECT_EQ(morva_get_nh_owner(rte, nh, name), 0);
  {
    auto guard = write_guard();
    // The block gets its client back before the path loses its block, so the next 0 is due to the
    // missing block alone.
    nib->pib = pib;
    nh->nib = 0;
  }
  EXPECT_EQ(morva_get_nh_owner(rte, nh, name), 0);
  EXPECT_EQ(std::string(name, MORVA_NAME_LEN), std::string(MORVA_NAME_LEN, 'x'));
  {
    auto guard = write_guard();
    nh->nib = nib_link;
  }
  // The path is complete again here, so each 0 comes from the one null argument.
  EXPECT_EQ(morva_get_nh_owner(nullptr, nh, name), 0);
  EXPECT_EQ(morva_get_nh_owner(rte, nullptr, name), 0);
  EXPECT_EQ(morva_get_nh_owner(rte, nh, nullptr), 0);
}

TEST_F(OwnerChecksTest, RouteTypeFindsAnyPathOfTheTypeAndFillsTheRecord) {
  morva_pib* ospf = add_client("ospf", 3);
  morva_pib* bgp = add_client("bgp", 7);
  morva_rte* rte = add_route("2001:db8::/32");
  place(rte, ospf, direct("fe80::1", 1));
  store::PathSpec spec = direct("fe80::2", 2);
  spec.metric = 20;
  spec.tag = 21;
  spec.nh_attr = 22;
  spec.route_type = 4;
  spec.distance = 200;
  place(rte, bgp, spec);
  counts(rte, 1);  // the bgp path is not a best path
  morva_redist_info info;
  // After this fill, a field that still reads 0xAB was not written by the check.
  std::memset(&info, 0xAB, sizeof info);
  uint32_t flags = 0xEE;
  // No table 99 is created in this case: the route is handed in directly, and the id is just
  // copied into the record.
  ASSERT_EQ(morva_is_route_route_type(rte, 99, pfx(), 32, &info, 7, &flags), 1);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(info.table_id, 99u);
  EXPECT_EQ(info.metric, 20u);
  EXPECT_EQ(info.tag, 21u);
  EXPECT_EQ(info.nh_attr, 22u);
  EXPECT_EQ(info.route_type, 4);
  EXPECT_EQ(info.owner_type, 7u);
  EXPECT_EQ(info.distance, 0xAB);  // not this check's
  EXPECT_EQ(info.owner, 0xABABABABu);
  EXPECT_EQ(info.client_byte, 0xAB);
  // redistribution takes best paths only
  morva_pib* asker = add_client("asker");
  edit([&] {
    // The asker gets a block in the table and the bgp client's mask admits every index, so what
    // still keeps the bgp path out is its place beyond the best count of 1.
    store().nib_for(asker, kDefaultTableId);
    morva_nib_set_redist_mask(store().nib_for(bgp, kDefaultTableId), ~uint64_t{0});
  });
  EXPECT_EQ(morva_do_redist_route(asker, kDefaultTableId, pfx(), 32, nullptr, &flags), 0);

  // The last argument makes no difference: with 0 and with 1 the record equals the first one byte
  // for byte. The fill has to be the same 0xAB, because the comparison includes the unwritten
  // fields.
  for (uint32_t eighth : {0u, 1u}) {
    morva_redist_info other;
    std::memset(&other, 0xAB, sizeof other);
    EXPECT_EQ(morva_check_route_client_type(rte, 99, pfx(), 32, &other, 7, &flags, eighth), 1);
    EXPECT_EQ(std::memcmp(&other, &info, sizeof info), 0);
  }
  // The record may be left out, but the flags pointer may not, as the last call shows.
  EXPECT_EQ(morva_is_route_route_type(rte, 99, pfx(), 32, nullptr, 7, &flags), 1);
  EXPECT_EQ(morva_is_route_route_type(rte, 99, pfx(), 32, nullptr, 8, &flags), 0);
  EXPECT_EQ(morva_is_route_route_type(rte, 99, pfx(), 32, nullptr, 7, nullptr), 0);
}

TEST_F(OwnerChecksTest, RouteTypeHeldAndNeverSelectedPaths) {
  morva_pib* bgp = add_client("bgp", 7);
  morva_rte* rte = add_route("2001:db8::/32");
  // No best counts are set, since this check walks the whole list. The first path has the right
  // type but is skipped, so the held one behind it decides.
  place(rte, bgp, direct("fe80::1", 1, MORVA_NH_FLAG_NO_SELECT));
  place(rte, bgp, direct("fe80::2", 2, MORVA_NH_FLAG_HELD));
  morva_nh* m = place(rte, bgp, direct("fe80::3", 3), /*multicast=*/true);
  edit([&] { m->metric = 3; });
  morva_redist_info info;
  std::memset(&info, 0xAB, sizeof info);
  uint32_t flags = 0;
  EXPECT_EQ(morva_is_route_route_type(rte, 1, pfx(), 32, &info, 7, &flags), 1);
  EXPECT_EQ(flags, MORVA_NH_FLAG_HELD);
  EXPECT_EQ(info.metric, 0xABABABABu);  // held: untouched, multicast list not tried
  // Assigning the flags also removes the held mark. Both unicast paths are now skipped, and the
  // search moves on to the multicast list.
  edit([&] { list_paths(rte)[1]->flags = MORVA_NH_FLAG_NO_SELECT; });
  EXPECT_EQ(morva_is_route_route_type(rte, 1, pfx(), 32, &info, 7, &flags), 1);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(info.metric, 3u);  // from the multicast list
}

TEST_F(OwnerChecksTest, ClientOnRouteCodes) {
  morva_pib* first = add_client("first");
  morva_pib* second = add_client("second");
  morva_pib* none = add_client("none");
  morva_rte* rte = add_route("2001:db8::/32");
  place(rte, first, direct("fe80::1", 1));
  place(rte, second, direct("fe80::2", 2));
  struct kase {
    uint8_t best;
    morva_pib* client;
    int code;
  };
  // The list is first, then second, and the count draws the line: second is not best with 1 and is
  // best with 2. A count of 0 is judged before ownership, so even a client without a path gets
  // NO_BEST.
  const kase cases[] = {
      {1, second, MORVA_PIB_ROUTE_NOT_BEST}, {2, second, MORVA_PIB_ROUTE_BEST},
      {1, first, MORVA_PIB_ROUTE_BEST},      {1, none, MORVA_PIB_ROUTE_NOT_OWNER},
      {0, first, MORVA_PIB_ROUTE_NO_BEST},   {0, none, MORVA_PIB_ROUTE_NO_BEST},
  };
  for (const kase& k : cases) {
    counts(rte, k.best);
    EXPECT_EQ(morva_check_route_for_pib(k.client, kDefaultTableId, pfx(), 32), k.code)
        << k.client->name << " best " << int(k.best);
  }
  // A prefix without a route gives the same code as a route without best paths, whereas a null or
  // unregistered client gives 0.
  EXPECT_EQ(morva_check_route_for_pib(first, kDefaultTableId, pfx(), 48), MORVA_PIB_ROUTE_NO_BEST);
  EXPECT_EQ(morva_check_route_for_pib(nullptr, kDefaultTableId, pfx(), 32), 0);
  morva_pib outside{};
  EXPECT_EQ(morva_check_route_for_pib(&outside, kDefaultTableId, pfx(), 32), 0);
}

TEST_F(OwnerChecksTest, MulticastClientsAreJudgedOnTheMulticastList) {
  morva_pib* m = add_client("m", 0, MORVA_PIB_FLAG_MULTICAST);
  morva_pib* u = add_client("u");
  morva_rte* rte = add_route("2001:db8::/32");
  place(rte, m, direct("fe80::1", 1));  // on the unicast list: does not count for m
  place(rte, u, direct("fe80::2", 2), /*multicast=*/true);
  place(rte, m, direct("fe80::3", 3), /*multicast=*/true);
  counts(rte, 1, 1);
  // On the multicast list u comes first and m second, so a count of 1 leaves m out, although m
  // holds the unicast best path.
  EXPECT_EQ(morva_check_route_for_pib_inline(m, kDefaultTableId, pfx(), 32),
            MORVA_PIB_ROUTE_NOT_BEST);
  // The unicast count is still 1, so NO_BEST shows that only the multicast count is consulted for
  // this client.
  counts(rte, 1, 0);
  EXPECT_EQ(morva_check_route_for_pib_inline(m, kDefaultTableId, pfx(), 32),
            MORVA_PIB_ROUTE_NO_BEST);
}

TEST_F(OwnerChecksTest, NextHopExistsForTheClientsOwnPathsOnly) {
  morva_pib* a = add_client("a");
  morva_pib* b = add_client("b");
  morva_rte* rte = add_route("2001:db8::/32");
  place(rte, a, recursive("2001:db8:99::1"));
  resolve("2001:db8:99::1", "fe80::9", 9);
  place(rte, a, direct("fe80::1", 1));
  place(rte, b, direct("fe80::2", 2));
  auto exists = [&](morva_pib* c, const char* hop) {
    // The temporary address lives until the end of the full expression, so its data stays valid
    // for the whole call.
    return morva_does_pib_next_hop_exist(c, kDefaultTableId, pfx(), 32, ip(hop).data());
  };
  EXPECT_EQ(exists(a, "2001:db8:99::1"), 1);  // the next hop as given, not its resolution
  EXPECT_EQ(exists(a, "fe80::9"), 0);
  EXPECT_EQ(exists(a, "fe80::1"), 1);
  EXPECT_EQ(exists(a, "fe80::2"), 0);  // only b gave it
  EXPECT_EQ(exists(b, "fe80::2"), 1);
  EXPECT_EQ(morva_does_pib_next_hop_exist(a, kDefaultTableId, pfx(), 32, nullptr), 0);
  // Hits, misses and the null next hop above must all have given the read lock back.
  EXPECT_FALSE(tsp_lock_have_rdlock(morva_clt.lock));
}

}  // namespace
}  // namespace morva::testing
