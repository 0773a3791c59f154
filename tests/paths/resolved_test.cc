// The RIB-common helpers: which paths an array holds, in which order, and through what.
#include <vector>

#include "paths/paths_fixture.h"
#include "platform/ipv4/tarn.h"
#include "platform/ribcommon/ribcommon.h"

namespace morva::testing {
namespace {

// Expands a route into a flat array of paths and their resolutions and checks which entries appear
// and in what order. expand runs the whole cycle: it allocates an array for the route, flattens
// the selected paths into it, turns the links into pointers and frees the array. The returned
// pairs stay usable after that, since they point at the paths and resolutions and not into the
// array. Cases set up the route and its best counts before expanding it.
class ResolvedTest : public PathsFixture {
 protected:
  // The expansion of the route as (path, via) pairs.
  std::vector<std::pair<morva_nh*, morva_resolution*>> expand(morva_rte* rte, uint32_t selector) {
    uint32_t capacity = 0;
    morva_resolved* array = morva_allocate_resolved(rte, &capacity);
    EXPECT_NE(array, nullptr);
    std::vector<std::pair<morva_nh*, morva_resolution*>> out;
    if (!array) return out;
    const int32_t n = morva_rt_nh_flatten(rte, array, capacity, selector);
    // A negative count would turn into a huge unsigned number here, so this check catches it as
    // well as an overrun.
    EXPECT_LE(static_cast<uint32_t>(n), capacity);
    for (int32_t i = 0; i < n; ++i)
      out.emplace_back(morva_link_to<morva_nh>(array[i].nh),
                       morva_link_to<morva_resolution>(array[i].via));
    morva_free_resolved(array);
    return out;
  }
};

TEST_F(ResolvedTest, UnicastSelectorTakesTheBestPathsInListOrder) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* a = add_client("a");
  morva_nh* p1 = place(rte, a, direct("2001:db8:1::1", 1));
  morva_nh* p2 = place(rte, a, direct("2001:db8:1::2", 2));
  place(rte, a, direct("2001:db8:1::3", 3));
  // Three paths are listed but two are best, so the third must not appear.
  counts(rte, 2, 0);
  auto got = expand(rte, MORVA_RESOLVE_UNICAST);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, p1);
  EXPECT_EQ(got[1].first, p2);
  // A direct path needs no resolution, which shows as a null second member.
  EXPECT_EQ(got[0].second, nullptr);
}

TEST_F(ResolvedTest, CountsBeyondTheListStopAtItsEnd) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* a = add_client("a");
  place(rte, a, direct("2001:db8:1::1", 1));
  // The count claims nine best paths for a list of one, so the end of the list has to stop the
  // walk.
  counts(rte, 9, 0);
  EXPECT_EQ(expand(rte, MORVA_RESOLVE_UNICAST).size(), 1u);
}

TEST_F(ResolvedTest, MulticastSelectorPrefersMulticastBestPathsAndFallsBackToUnicast) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* a = add_client("a");
  morva_nh* uni = place(rte, a, direct("2001:db8:1::1", 1));
  morva_nh* multi = place(rte, a, direct("2001:db8:1::2", 2), /*multicast=*/true);
  counts(rte, 1, 1);
  auto got = expand(rte, MORVA_RESOLVE_MULTICAST);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, multi);
  // The multicast path stays in its list but is no longer best, so the unicast best path stands in
  // for it.
  counts(rte, 1, 0);
  got = expand(rte, MORVA_RESOLVE_MULTICAST);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, uni);
  EXPECT_EQ(expand(rte, MORVA_RESOLVE_UNICAST)[0].first, uni);
}

TEST_F(ResolvedTest, RecursivePathsGoThroughTheirResolutionAndUnresolvedOnesAreLeftOut) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* a = add_client("a");
  // Nothing resolves 2001:db8:99::1 in this case, so this best path is dropped and the array ends
  // up shorter than the best count.
  morva_nh* unresolved = place(rte, a, recursive("2001:db8:99::1"));
  morva_nh* resolved = place(rte, a, recursive("2001:db8:99::2"));
  counts(rte, 2, 0);
  morva_resolution* res = resolve("2001:db8:99::2", "fe80::7", 7);
  auto got = expand(rte, MORVA_RESOLVE_UNICAST);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, resolved);
  EXPECT_EQ(got[0].second, res);
  (void)unresolved;
}

TEST_F(ResolvedTest, Ipv4NextHopsGoThroughTheIpv4RibsAnswer) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* a = add_client("a");
  store::PathSpec known = direct("::", 0);
  known.nh_table_id = 5;
  const uint8_t v4[4] = {192, 0, 2, 1};
  std::memcpy(known.gateway, v4, 4);
  store::PathSpec unknown = known;
  unknown.gateway[3] = 99;
  morva_nh* p1 = place(rte, a, known);
  place(rte, a, unknown);
  counts(rte, 2, 0);
  tarn_v4_resolution r{42, {198, 51, 100, 9}};
  // The answer is added after the paths are placed, so it has to be looked up when the route is
  // expanded.
  ASSERT_EQ(tarn_v4_add_nexthop(5, v4, &r), 1);
  auto got = expand(rte, MORVA_RESOLVE_UNICAST);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, p1);
  ASSERT_NE(got[0].second, nullptr);
  EXPECT_EQ(got[0].second->iod, 42u);
  EXPECT_EQ(std::memcmp(got[0].second->fwd_addr, r.gateway, 4), 0);
  // 1 << 32 is the first address that needs more than 32 bits, so the resolution must lie below
  // it.
  EXPECT_LT(reinterpret_cast<uintptr_t>(got[0].second), uintptr_t{1} << 32);
}

TEST_F(ResolvedTest, ArraysAreSizedForEveryBestPath) {
  morva_rte* rte = add_route("2001:db8::/32");
  // The best count is a uint8_t, so 200 paths still fit; more than 255 would wrap in ecmp.
  ecmp(rte, 200);
  EXPECT_EQ(expand(rte, MORVA_RESOLVE_UNICAST).size(), 200u);
  uint32_t capacity = 0;
  morva_resolved* first = morva_allocate_resolved(rte, &capacity);
  morva_resolved* second = morva_allocate_resolved(rte, &capacity);  // nested use is allowed
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Two arrays in use at once must not share storage, or the inner user would overwrite the
  // entries of the outer one.
  EXPECT_NE(first, second);
  EXPECT_GE(capacity, 200u);
  // The arrays go back in the reverse order of their allocation, and a null array is accepted too.
  morva_free_resolved(second);
  morva_free_resolved(first);
  morva_free_resolved(nullptr);
}

}  // namespace
}  // namespace morva::testing
