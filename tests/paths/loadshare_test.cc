// Load-share selection: when the hash is asked, what it is given, and what the callers report.
#include <vector>

#include "paths/paths_fixture.h"
#include "platform/hash/loadshare_hash.h"
#include "platform/ipv4/tarn.h"

namespace morva::testing {
namespace {

// Works the XOR through with numbers: 0x20 ^ 0x01 is 0x21, 0xFE ^ 0x80 is 0x7E, and together they
// give 0x5F. The third bytes differ, so folding them in as well would give 0x6C and fail. Two
// equal addresses cancel out to 0.
TEST(MorvaHash, XorsTheFirstTwoBytesOfBoth) {
  const uint8_t a[] = {0x20, 0x01, 0x55};
  const uint8_t b[] = {0xFE, 0x80, 0x66};
  EXPECT_EQ(morva_hash(a, b), 0x5F);
  EXPECT_EQ(morva_hash(a, a), 0);
}

// Runs the load-share choice against a small route table and hands back the return value together
// with what was written. Each test compares the chosen next hop with its position in list_paths(),
// so the order in which paths sit on the route matters here.
class LoadshareTest : public PathsFixture {
 protected:
  struct choice {
    int ok = 0;
    // Address 1 is a marker that is never dereferenced. It separates an output the call set to
    // null from one it did not write, which a null start value could not do.
    morva_rte* route = reinterpret_cast<morva_rte*>(uintptr_t{1});
    const uint8_t* match = nullptr;
    uint8_t match_len = 0xEE;
    morva_nh* nh = reinterpret_cast<morva_nh*>(uintptr_t{1});
    morva_resolution* via = reinterpret_cast<morva_resolution*>(uintptr_t{1});
  };
  choice choose(const addr16& dst, const addr16& src, uint16_t a = 0, uint16_t b = 0,
                uint32_t hash_arg = 0, uint32_t table = kDefaultTableId) {
    choice c;
    // The read lock is held by the caller around the lookup. The tests only compare the returned
    // pointers after the lock is released and do not read through them.
    morva_acquire_rdlock();
    c.ok = morva_get_loadshare_nh(table, dst.data(), src.data(), a, b, &c.route, &c.match,
                                  &c.match_len, &c.nh, &c.via, hash_arg);
    morva_release_rdlock();
    return c;
  }
};

TEST_F(LoadshareTest, OneEntryIsTakenWithoutAskingTheHash) {
  morva_rte* rte = add_route("2001:db8::/32");
  ecmp(rte, 1);
  platform_test::force_hash_answer(7);  // would fail the choice if the hash were asked
  choice c = choose(ip("2001:db8::1"), ip("2001:db8:5::1"), 3, 4);
  EXPECT_EQ(c.ok, 1);
  EXPECT_EQ(c.nh, list_paths(rte)[0]);
  // The marker has been replaced with null, so on success the resolution output is written even
  // when no resolution was used.
  EXPECT_EQ(c.via, nullptr);
  EXPECT_EQ(c.route, rte);
  EXPECT_EQ(c.match_len, 32);
}

TEST_F(LoadshareTest, TheHashsIndexPicksTheEntryAndAnIndexOutOfRangeFails) {
  // Three entries make 0, 1 and 2 the valid answers. The forced answers therefore cover the last
  // valid index, the first one past the end, and a negative one.
  morva_rte* rte = add_route("2001:db8::/32");
  ecmp(rte, 3);
  platform_test::force_hash_answer(2);
  choice c = choose(ip("2001:db8::1"), ip("2001:db8:5::1"));
  EXPECT_EQ(c.ok, 1);
  EXPECT_EQ(c.nh, list_paths(rte)[2]);
  for (int bad : {3, -1}) {
    platform_test::force_hash_answer(bad);
    c = choose(ip("2001:db8::1"), ip("2001:db8:5::1"));
    EXPECT_EQ(c.ok, 0);
    // A refused index clears the next hop but leaves the resolution output as it was, so a caller
    // has to check the return value before it looks at via.
    EXPECT_EQ(c.nh, nullptr);
    EXPECT_EQ(c.via, reinterpret_cast<morva_resolution*>(uintptr_t{1}));  // untouched
  }
}

// The hash sees the flow key laid out for the forwarding plane: kind 2, source, destination,
// the fifth argument and then the fourth.  Checked against the real hash over many flows.
TEST_F(LoadshareTest, TheFlowKeyCarriesSourceDestinationAndBothFlowWords) {
  morva_rte* rte = add_route("2001:db8::/32");
  ecmp(rte, 16);
  // The same two values go into the direct hash call below. If they differed, the expected index
  // would no longer describe what the library computes.
  store().set_loadshare(3, 0x1234567);
  const auto paths = list_paths(rte);
  int differing_when_swapped = 0;
  for (uint16_t flow = 0; flow < 64; ++flow) {
    addr16 dst = ip("2001:db8::1");
    addr16 src = ip("2001:db8:5::1");
    // Each round changes both addresses and both flow words, so a field that is missing or
    // misplaced in the key shows up as a wrong entry in some round.
    dst[15] = static_cast<uint8_t>(flow);
    src[14] = static_cast<uint8_t>(flow * 7);
    // The two words differ in every round, since 31f + 7 = 17f + 9 has no whole-number solution.
    // Swapping them therefore changes the key each time.
    const uint16_t word_a = static_cast<uint16_t>(flow * 31 + 7);
    const uint16_t word_b = static_cast<uint16_t>(flow * 17 + 9);
    // The 40 bytes are filled completely: 4 for the kind, 16 for the source, 16 for the
    // destination and 2 for each flow word.
    uint8_t key[40] = {};
    const uint32_t kind = 2;
    std::memcpy(key, &kind, 4);
    std::memcpy(key + 4, src.data(), 16);
    std::memcpy(key + 20, dst.data(), 16);
    // word_b goes in front of word_a, although choose() takes word_a first. Both are copied in
    // host byte order.
    std::memcpy(key + 36, &word_b, 2);
    std::memcpy(key + 38, &word_a, 2);
    const int expected = pc_fib_ipv6_loadshare_hash(3, 0x1234567, key, 99, 16);
    choice c = choose(dst, src, word_a, word_b, 99);
    ASSERT_EQ(c.ok, 1);
    EXPECT_EQ(c.nh, paths[expected]) << "flow " << flow;
    // Two different keys may still hash to the same one of 16 entries, so a single round proves
    // nothing. The check after the loop asks for at least one difference over the 64 flows.
    if (choose(dst, src, word_b, word_a, 99).nh != c.nh) ++differing_when_swapped;
  }
  EXPECT_GT(differing_when_swapped, 0);
}

TEST_F(LoadshareTest, RequiredOutputsMissingTableAndMissingRoute) {
  morva_rte* rte = add_route("2001:db8::/32");
  ecmp(rte, 2);
  const addr16 dst = ip("2001:db8::1");
  choice c;
  // A null resolution output is refused outright, although the table and a matching route exist.
  EXPECT_EQ(morva_get_loadshare_nh(kDefaultTableId, dst.data(), dst.data(), 0, 0, &c.route,
                                   &c.match, &c.match_len, &c.nh, nullptr, 0),
            0);
  // With an unknown table the route output keeps its marker, while the unmatched destination below
  // has it set to null. choose() starts from a fresh result, so neither check sees leftovers from
  // the call before.
  c = choose(dst, dst, 0, 0, 0, /*table=*/55);
  EXPECT_EQ(c.ok, 0);
  EXPECT_EQ(c.route, reinterpret_cast<morva_rte*>(uintptr_t{1}));
  c = choose(ip("3fff::1"), dst);
  EXPECT_EQ(c.ok, 0);
  EXPECT_EQ(c.route, nullptr);
}

TEST_F(LoadshareTest, NothingResolvedFails) {
  morva_rte* rte = add_route("2001:db8::/32");
  // The recursive next hop is never given a resolution, so the route matches and counts one best
  // path but has nothing usable to choose.
  place(rte, add_client("a"), recursive("2001:db8:99::1"));
  counts(rte, 1);
  EXPECT_EQ(choose(ip("2001:db8::1"), ip("2001:db8::2")).ok, 0);
}

// Calls morva_get_path with outputs preset to 0xEE, so that a test can tell a written zero from an
// output left alone. Unlike choose(), get() takes no lock, because morva_get_path does its own
// locking.
class GetPathTest : public LoadshareTest {
 protected:
  struct path {
    int ok;
    addr16 gateway{};
    uint32_t iod = 0xEE, local = 0xEE, attached = 0xEE, is_default = 0xEE;
  };
  path get(const char* dst) {
    path p;
    p.gateway.fill(0xEE);
    const addr16 d = ip(dst), s = ip("2001:db8:5::1");
    p.ok = morva_get_path(kDefaultTableId, d.data(), s.data(), 1, 2, p.gateway.data(), &p.iod,
                          &p.local, &p.attached, &p.is_default, 0);
    return p;
  }
};

TEST_F(GetPathTest, DirectPathReportsGatewayInterfaceAndRouteProperties) {
  morva_pib* a = add_client("a");
  morva_rte* rte = add_route("2001:db8::/32");
  place(rte, a, direct("2001:db8::77", 7, MORVA_NH_FLAG_LOCAL));
  counts(rte, 1);
  path p = get("2001:db8::1");
  ASSERT_EQ(p.ok, 1);
  // The gateway is the path's own address and not the looked-up destination, since the path is not
  // attached and its gateway is not zero.
  EXPECT_EQ(p.gateway, ip("2001:db8::77"));
  EXPECT_EQ(p.iod, 7u);
  EXPECT_EQ(p.local, 1u);
  EXPECT_EQ(p.attached, 0u);
  EXPECT_EQ(p.is_default, 0u);
}

TEST_F(GetPathTest, AttachedRoutesAndZeroGatewaysReportTheDestination) {
  morva_pib* a = add_client("a");
  morva_rte* attached = add_route("2001:db8::/32");
  // The path has a non-zero gateway, so only the attached flag can be the reason for reporting the
  // destination instead.
  place(attached, a, direct("2001:db8::77", 7, MORVA_NH_FLAG_ATTACHED));
  counts(attached, 1);
  morva_rte* def = add_route("::/0");
  // Covers the other reason for reporting the destination: a gateway of all zeroes on a path that
  // is not attached. 3fff::1 lies outside the /32 and so falls to the default route.
  place(def, a, direct("::", 8));
  counts(def, 1);
  path p = get("2001:db8::1");
  EXPECT_EQ(p.gateway, ip("2001:db8::1"));
  EXPECT_EQ(p.attached, 1u);
  p = get("3fff::1");
  ASSERT_EQ(p.ok, 1);
  EXPECT_EQ(p.gateway, ip("3fff::1"));
  EXPECT_EQ(p.iod, 8u);
  EXPECT_EQ(p.is_default, 1u);
}

TEST_F(GetPathTest, RecursiveAndIpv4PathsReportThroughTheirResolution) {
  morva_pib* a = add_client("a");
  morva_rte* rec = add_route("2001:db8:1::/48");
  place(rec, a, recursive("2001:db8:99::1"));
  counts(rec, 1);
  resolve("2001:db8:99::1", "fe80::99", 99);
  path p = get("2001:db8:1::1");
  ASSERT_EQ(p.ok, 1);
  // For a recursive path both the gateway and the interface come from the resolution, not from the
  // path's own next hop 2001:db8:99::1.
  EXPECT_EQ(p.gateway, ip("fe80::99"));
  EXPECT_EQ(p.iod, 99u);

  morva_rte* v4 = add_route("2001:db8:2::/48");
  store::PathSpec spec = direct("::", 0);
  // The table id has to match the first argument of tarn_v4_add_nexthop below, where the IPv4
  // resolution is registered under table 3 and 192.0.2.1.
  spec.nh_table_id = 3;
  const uint8_t v4_addr[4] = {192, 0, 2, 1};
  std::memcpy(spec.gateway, v4_addr, 4);
  place(v4, a, spec);
  counts(v4, 1);
  tarn_v4_resolution r{44, {198, 51, 100, 1}};
  ASSERT_EQ(tarn_v4_add_nexthop(3, v4_addr, &r), 1);
  p = get("2001:db8:2::1");
  ASSERT_EQ(p.ok, 1);
  EXPECT_EQ(p.gateway, bytes_of(spec.gateway));  // the IPv4 next hop itself
  EXPECT_EQ(p.iod, 44u);
}

TEST_F(GetPathTest, BeforeStartUpNothingIsLockedOrWritten) {
  morva_rte* rte = add_route("2001:db8::/32");
  ecmp(rte, 1);
  morva_api_close();
  // Cleared after the close, so that the empty event list checked below speaks for the lookup
  // alone.
  platform_test::clear_lock_events();
  path p = get("2001:db8::1");
  EXPECT_EQ(p.ok, 0);
  EXPECT_EQ(p.iod, 0xEEu);
  EXPECT_EQ(platform_test::lock_events(), "");
  // Starts the library again, gate first and then init, so that the test does not end with it
  // closed.
  ASSERT_TRUE(post_gate());
  ASSERT_EQ(morva_api_init(), 1);
}

// The IPv4 RIB's lock is taken first and released last, with or without this library's lock.
TEST_F(GetPathTest, Ipv4LockIsTakenFirstAndReleasedLast) {
  morva_rte* rte = add_route("2001:db8::/32");
  ecmp(rte, 2);
  for (int no_lock : {0, 1}) {
    SCOPED_TRACE(no_lock);
    morva_clt.no_lock = static_cast<uint8_t>(no_lock);
    // A hit and a miss are both run, because the failing exit has to release the locks in the same
    // order as the successful one.
    for (int found : {1, 0}) {
      platform_test::clear_lock_events();
      path p = get(found ? "2001:db8::1" : "3fff::1");
      EXPECT_EQ(p.ok, found);
      const std::string events = platform_test::lock_events();
      // This has to stop the test on failure: front() and back() need a non-empty string, and
      // size() - 2 would wrap around on a shorter one.
      ASSERT_GE(events.size(), 2u);
      EXPECT_EQ(events.front(), 'T') << events;
      EXPECT_EQ(events.back(), 't') << events;
      const std::string inner = events.substr(1, events.size() - 2);
      // No further T or t in between means the IPv4 lock is taken once and held across everything
      // else.
      EXPECT_EQ(inner.find_first_of("Tt"), std::string::npos) << events;
      if (no_lock) {
        EXPECT_EQ(inner, "") << events;
      } else {
        EXPECT_NE(inner, "") << events;
      }
      morva_netflow_info info{};
      platform_test::clear_lock_events();
      morva_get_bgp_netflow_info(kDefaultTableId, ip("2001:db8::1").data(),
                                 ip("2001:db8::2").data(), 0, 0, &info, 0);
      const std::string nf = platform_test::lock_events();
      ASSERT_GE(nf.size(), 2u);
      EXPECT_EQ(nf.front(), 'T');
      EXPECT_EQ(nf.back(), 't');
    }
  }
  // no_lock sits in the global client state and not in the fixture, so it is put back by hand.
  morva_clt.no_lock = 0;
}

TEST_F(GetPathTest, NetflowInfoCarriesTheRecursiveNextHopAndTheExportWords) {
  morva_pib* a = add_client("a");
  morva_rte* rec = add_route("2001:db8:1::/48");
  morva_nh* nh = place(rec, a, recursive("2001:db8:99::1"));
  counts(rec, 1);
  resolve("2001:db8:99::1", "fe80::99", 99);
  // The path is changed through edit() after it was placed, so the lookup has to read these words
  // from the path itself.
  edit([&] {
    nh->netflow_type = 1;
    nh->netflow_word1 = 0x11111111;
    nh->netflow_word2 = 0x22222222;
  });
  const addr16 dst = ip("2001:db8:1::1"), src = ip("2001:db8::2");
  morva_netflow_info info;
  std::memset(&info, 0xAB, sizeof info);
  ASSERT_EQ(morva_get_bgp_netflow_info(kDefaultTableId, dst.data(), src.data(), 0, 0, &info, 0), 1);
  // This is the recursive next hop as configured on the path, not fe80::99 to which it resolves.
  // morva_get_path reports the opposite for the same kind of path.
  EXPECT_EQ(bytes_of(info.rnh_addr), ip("2001:db8:99::1"));
  EXPECT_EQ(info.netflow_word1, 0x11111111u);
  EXPECT_EQ(info.netflow_word2, 0x22222222u);

  morva_rte* plain = add_route("2001:db8:2::/48");
  place(plain, a, direct("2001:db8::1", 1));
  counts(plain, 1);
  std::memset(&info, 0xAB, sizeof info);
  // A second structure with the same fill lets memcmp show that no byte of info was written. For a
  // plain path the call returns 1 and leaves the structure alone, so callers should clear it
  // beforehand.
  morva_netflow_info untouched;
  std::memset(&untouched, 0xAB, sizeof untouched);
  const addr16 dst2 = ip("2001:db8:2::1");
  ASSERT_EQ(morva_get_bgp_netflow_info(kDefaultTableId, dst2.data(), src.data(), 0, 0, &info, 0),
            1);
  EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
  // The same destination succeeded just above, so the null info pointer is the only possible cause
  // of the 0.
  EXPECT_EQ(morva_get_bgp_netflow_info(kDefaultTableId, dst2.data(), src.data(), 0, 0, nullptr, 0),
            0);
}

}  // namespace
}  // namespace morva::testing
