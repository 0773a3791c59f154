// morvad applying requests end to end: client processes (forked children using the library)
// register and send routes, RNH-style recursive paths, deletions, modifications, convergence,
// stale times and subscriptions; this process reads the result back through the library.  One
// morvad for the whole program, with a configuration file, in a private VDC and runtime
// directory.  Each test uses client names and prefixes of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <morva/morva.h>
#include <morva/records.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/transport/mts.h"
#include "support/morvad_child.h"
#include "support/morvad_suite.h"

namespace morva::test {
namespace {

// Shared by several tests, and what one leaves behind stays for the next, so exact route counts
// need a table of their own, as kDiff has.
constexpr uint32_t kTable = 0x80000001u;
constexpr uint32_t kBlue = 0x80000005u;  // configured

// Registers the names on one handle, so that the server sees all of a child's requests in the
// order it sent them; null entries on failure.
std::vector<morva_pib*> register_clients(const std::vector<const char*>& names, uint32_t handle) {
  // Results are positional: out[i] belongs to names[i]. The infos only borrow the name pointers,
  // so the strings must outlive the call.
  std::vector<morva_reg_info> infos;
  for (const char* n : names) {
    morva_reg_info r{};
    r.name = n;
    r.mts_handle = handle;
    r.client_type = 4;
    infos.push_back(r);
  }
  std::vector<morva_pib*> out(names.size(), nullptr);
  // All or nothing: on any result but 1 whatever reached `out` is dropped and every entry comes
  // back null, so callers can test the entries alone.
  if (morva_register_vector(int(names.size()), infos.data(), out.data()) != 1) {
    return std::vector<morva_pib*>(names.size(), nullptr);
  }
  return out;
}

// Builds 2001:0d<base>:<i>::, with the high byte of i in out[4] and the low byte in out[5]. With
// base 0xb8, i = 99 gives 2001:db8:63:: and i = 19999 (0x4e1f) gives 2001:db8:4e1f::. Only the low
// 16 bits of i count, so values above 65535 repeat earlier prefixes.
void prefix48(uint32_t i, uint8_t base, uint8_t out[16]) {
  std::memset(out, 0, 16);
  out[0] = 0x20;
  out[1] = 0x01;
  out[2] = 0x0d;
  out[3] = base;
  out[4] = uint8_t(i >> 8);
  out[5] = uint8_t(i);
}

// A failed assertion returns from this helper only; the test is marked failed but its caller goes
// on.
void ip(const char* text, uint8_t out[16]) {
  ASSERT_TRUE(inet_pton(AF_INET6, text, out) == 1);
}

// Both strings must be valid IPv6 literals, since the results of inet_pton are not looked at here.
morva_route_add_rec direct(const char* prefix, uint8_t len, const char* gw, uint32_t iod,
                           uint8_t distance, uint32_t metric, uint32_t table = kTable) {
  uint8_t p[16], g[16];
  inet_pton(AF_INET6, prefix, p);
  inet_pton(AF_INET6, gw, g);
  morva_route_add_rec r;
  morva_route_add_direct(&r, table, p, len, g, iod, distance, metric);
  return r;
}

// Runs `body` in a forked child process; its exit status (0 = every step worked).
int in_child(const std::function<bool()>& body) {
  // The child works on a copy of this process's memory, so nothing the body assigns reaches the
  // parent; only the exit status does, which is why bodies return bool instead of using test
  // assertions. _exit skips the static destructors and exit handlers inherited from the test
  // program. A failed fork gives -1, which no caller takes for success.
  const pid_t child = fork();
  if (child == 0) _exit(body() ? 0 : 1);
  return child > 0 ? wait_exit(child) : -1;
}

// The route's paths as (owner name, distance, metric), list order, under the reader lock.
struct PathView {
  // A copy of the name, so that the view stays usable after the reader lock is released.
  std::string owner;
  uint8_t distance;
  uint32_t metric;
};
std::vector<PathView> paths_of(uint32_t table, const char* prefix, uint8_t len, int* best) {
  uint8_t p[16];
  inet_pton(AF_INET6, prefix, p);
  std::vector<PathView> out;
  morva_acquire_rdlock();
  // `best` may be null. Otherwise it receives the best count of a route that exists, or -1 when
  // there is none, which has_route relies on to tell a missing route from one without best paths.
  if (morva_rte* rte = morva_get_route(table, p, len)) {
    if (best) *best = morva_get_best_count(rte);
    // Paths, next hops and owners are joined by links, not plain pointers; morva_link_to turns
    // each into an address, and a null one ends the list. The owner is reached from the next hop
    // through its nib to the pib.
    for (auto* nh = morva_link_to<morva_nh>(rte->paths); nh;
         nh = morva_link_to<morva_nh>(nh->next)) {
      const auto* pib = morva_link_to<morva_pib>(morva_link_to<morva_nib>(nh->nib)->pib);
      out.push_back({pib->name, nh->distance, nh->metric});
    }
  } else if (best) {
    *best = -1;
  }
  morva_release_rdlock();
  return out;
}

// Only the -1 that paths_of sets means absent, so a route with a best count of 0 still counts as
// present.
bool has_route(uint32_t table, const char* prefix, uint8_t len) {
  int best = 0;
  paths_of(table, prefix, len, &best);
  return best >= 0;
}

// The members are static because the server is started once, before the first test, and stopped
// after the last. Routes, clients and converged flags therefore persist from test to test.
class ApplyAgainstMorvad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A fatal failure inside prepare would only return from prepare; the wrapper ends the setup
    // too, so that start never runs on a directory that was not made.
    ASSERT_NO_FATAL_FAILURE(suite_.prepare("/tmp/morva-apply-XXXXXX"));
    base_ = suite_.base();
    {
      // The inner block closes the stream, so the file is flushed in full before morvad is started
      // on it.
      std::ofstream config(base_ + "/morvad.conf");
      // Each line is checked by a test: the cap of 4 by the six equal paths, the names blue and
      // base by the subscriber test, and the deny rule by the redistribution checks. Changing one
      // here means changing the expectation there.
      config << "ecmp-max 4\n"
             << "table 0x80000005 vrf blue name base\n"
             << "redistribute from e2e-ospf to e2e-bgp deny\n";
    }
    ASSERT_NO_FATAL_FAILURE(suite_.start({"--config", base_ + "/morvad.conf"}));
  }

  static void TearDownTestSuite() { suite_.finish(); }

  static inline std::string base_;
  static inline MorvadSuite suite_;
};

TEST_F(ApplyAgainstMorvad, RoutesOfSeveralClientsReadBackInOrderFromAnotherProcess) {
  ASSERT_EQ(in_child([] {
              const uint32_t h = open_rib_handle();
              auto pibs = register_clients({"e2e-ospf", "e2e-bgp"}, h);
              if (pibs[0] == nullptr || pibs[1] == nullptr) return false;
              std::vector<morva_route_add_rec> recs(20000);
              // The metric is the index, so a reader can tell which record a route came from:
              // prefix 19999 must read back with metric 19999.
              for (uint32_t i = 0; i < recs.size(); ++i) {
                uint8_t p[16], g[16] = {0xfe, 0x80};
                g[15] = 1;
                prefix48(i, 0xb8, p);
                morva_route_add_direct(&recs[i], kTable, p, 48, g, 3, 110, i);
              }
              // More records than one message holds: the library's own registration test sees a
              // batch of 20000 arrive as three messages. The reader's check of the last prefix
              // thus covers the splitting as well.
              if (morva_add_route_buf(pibs[0], recs.data(), uint32_t(recs.size()), 0) != 1) {
                return false;
              }
              // The other client on the first 100 prefixes, better by distance; six equal
              // paths on one more prefix.
              std::vector<morva_route_add_rec> better(100);
              // The copies keep table, prefix, gateway and metric; distance 20 against 110 makes
              // them win, and interface 4 instead of 3 shows which client answered.
              for (uint32_t i = 0; i < better.size(); ++i) {
                better[i] = recs[i];
                better[i].distance = 20;
                better[i].iod = 4;
              }
              // The six differ only in the interface, 10 to 15, which makes them separate paths of
              // equal distance and metric rather than one path sent six times.
              for (uint32_t i = 0; i < 6; ++i) {
                better.push_back(direct("2001:db9:e::", 48, "fe80::1", 10 + i, 20, 5));
              }
              if (morva_add_route_buf(pibs[1], better.data(), uint32_t(better.size()), 0) != 1) {
                return false;
              }
              // Sent last on the same handle: once it shows, everything before it is applied.
              return morva_clt_set_converged(kTable, pibs[0]) == 1;
            }),
            0);
  // The child's exit status proves only that the requests were sent. The flag is what shows that
  // the server has applied them, so nothing is read before it.
  ASSERT_TRUE(eventually([] { return morva_clt_is_converged(kTable, "e2e-ospf") == 1; }));
  // Convergence is kept per client: only e2e-ospf reported it, although both clients sent on the
  // same handle.
  EXPECT_EQ(morva_clt_is_converged(kTable, "e2e-bgp"), 0);
  // 20000 prefixes plus the one with six paths make 20001; the 100 overlapping records add paths,
  // not routes. It is a lower bound because other tests put routes into the same table.
  EXPECT_GE(morva_get_route_number(kTable), 20001u);

  int best = 0;
  auto paths = paths_of(kTable, "2001:db8::", 48, &best);  // prefix 0: both clients
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(best, 1);
  EXPECT_EQ(paths[0].owner, "e2e-bgp");
  EXPECT_EQ(paths[0].distance, 20);
  EXPECT_EQ(paths[1].owner, "e2e-ospf");
  // 0x4e1f is 19999, the last record of the large batch.
  paths = paths_of(kTable, "2001:db8:4e1f::", 48, &best);  // prefix 19999
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].metric, 19999u);
  // Six equal paths, four of them best as the configuration caps it.
  paths = paths_of(kTable, "2001:db9:e::", 48, &best);
  EXPECT_EQ(paths.size(), 6u);
  EXPECT_EQ(best, 4);

  // The longest match answers with the owner's gateway and interface.
  uint8_t a[16], gw[16];
  // 0x63 is 99, the last prefix that e2e-bgp also holds, so the answer must be its interface 4 and
  // not e2e-ospf's 3.
  ip("2001:db8:63:1::5", a);  // inside prefix 99
  uint32_t iod = 0;
  morva_acquire_rdlock();
  morva_rte* rte = morva_get_best_route(kTable, a, nullptr, nullptr);
  ASSERT_NE(rte, nullptr);
  morva_get_nexthop_and_iod(rte, gw, &iod);
  morva_release_rdlock();
  EXPECT_EQ(iod, 4u);
  // The configured rule keeps e2e-bgp from taking e2e-ospf's paths; e2e-ospf may take bgp's.
  morva_pib* ospf = morva_get_pib("e2e-ospf");
  morva_pib* bgp = morva_get_pib("e2e-bgp");
  ASSERT_NE(ospf, nullptr);
  ASSERT_NE(bgp, nullptr);
  uint32_t flag = 0;
  uint8_t p[16];
  // Prefix 150 lies beyond the first 100, so only e2e-ospf has a path there and the deny rule
  // turns e2e-bgp away. Prefix 50 is led by e2e-bgp, and the rule does not work in reverse.
  prefix48(150, 0xb8, p);
  EXPECT_EQ(morva_do_redist_route(bgp, kTable, p, 48, nullptr, &flag), 0);
  prefix48(50, 0xb8, p);
  EXPECT_EQ(morva_do_redist_route(ospf, kTable, p, 48, nullptr, &flag), 1);
}

TEST_F(ApplyAgainstMorvad, DeleteModifyAndDeleteAllAcrossProcesses) {
  int pipe_fd[2];
  ASSERT_EQ(pipe(pipe_fd), 0);
  // Forked by hand instead of through in_child, because the parent has to look at the table while
  // the child is still alive between its two phases.
  const pid_t child = fork();
  if (child == 0) {
    // With its own copy of the write end closed, the child's read returns 0 once the parent's end
    // is gone, and it exits with 1 instead of waiting for ever on a pipe it holds open itself.
    close(pipe_fd[1]);
    const uint32_t h = open_rib_handle();
    auto pibs = register_clients({"e2e-rip", "e2e-isis"}, h);
    if (pibs[0] == nullptr || pibs[1] == nullptr) _exit(1);
    // Two paths of one client on the same /32, told apart by gateway, interface and metric, and a
    // /48 that phase two leaves alone and that must survive it.
    std::vector<morva_route_add_rec> recs = {direct("2001:dba::", 32, "fe80::1", 1, 120, 5),
                                             direct("2001:dba::", 32, "fe80::2", 2, 120, 9),
                                             direct("2001:dba:1::", 48, "fe80::1", 1, 120, 5)};
    // Distance 115 beats e2e-rip's 120 on the shared /32. The second prefix belongs to e2e-isis
    // alone, so it must vanish with that client's routes.
    std::vector<morva_route_add_rec> isis = {direct("2001:dba::", 32, "fe80::3", 3, 115, 50),
                                             direct("2001:dba:2::", 48, "fe80::3", 3, 115, 1)};
    if (morva_add_route_buf(pibs[0], recs.data(), 3, 0) != 1) _exit(1);
    if (morva_add_route_buf(pibs[1], isis.data(), 2, 0) != 1) _exit(1);
    // Both clients send on one handle, so this flag, sent last, vouches for e2e-isis's records
    // too.
    if (morva_clt_set_converged(kTable, pibs[0]) != 1) _exit(1);
    char go;
    // Blocks until the parent has checked the first phase; a changed table any earlier would spoil
    // those checks.
    if (read(pipe_fd[0], &go, 1) != 1) _exit(1);
    // Phase two: one path deleted, the rest modified to beat isis, isis's routes all deleted.
    morva_route_del_rec del;
    uint8_t p[16], g[16];
    inet_pton(AF_INET6, "2001:dba::", p);
    inet_pton(AF_INET6, "fe80::2", g);
    // Gateway and interface select the path: fe80::2 on interface 2 is the one with metric 9, so
    // the path with metric 5 remains.
    morva_route_del_one_path(&del, kTable, p, 32, g, 2);
    if (morva_delete_route_buf(pibs[0], &del, 1, 0) != 1) _exit(1);
    morva_route_mod_rec mod;
    // Takes the distance of e2e-rip's remaining path from 120 to 100. The metric is not named and
    // must still read 5 afterwards.
    morva_route_modify(&mod, kTable, p, 32, MORVA_MOD_DISTANCE, 100);
    if (morva_modify_routes(pibs[0], &mod, 1, sizeof mod, 0) != 1) _exit(1);
    if (morva_delete_all_routes(pibs[1], 0) != 1) _exit(1);
    // The second phase is marked with the other client's flag: e2e-rip's has been set since phase
    // one and would show nothing new.
    _exit(morva_clt_set_converged(kTable, pibs[1]) == 1 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  close(pipe_fd[0]);
  ASSERT_TRUE(eventually([] { return morva_clt_is_converged(kTable, "e2e-rip") == 1; }));
  int best = 0;
  auto paths = paths_of(kTable, "2001:dba::", 32, &best);
  // Two paths of e2e-rip and one of e2e-isis; the one with distance 115 leads and is the only best
  // path.
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0].owner, "e2e-isis");
  EXPECT_EQ(best, 1);
  ASSERT_EQ(write(pipe_fd[1], "g", 1), 1);
  close(pipe_fd[1]);
  ASSERT_EQ(wait_exit(child), 0);
  ASSERT_TRUE(eventually([] { return morva_clt_is_converged(kTable, "e2e-isis") == 1; }));
  paths = paths_of(kTable, "2001:dba::", 32, &best);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].owner, "e2e-rip");
  EXPECT_EQ(paths[0].distance, 100);
  EXPECT_EQ(paths[0].metric, 5u);
  // Its only path went with e2e-isis's routes, and a prefix without paths must not remain as an
  // empty route.
  EXPECT_FALSE(has_route(kTable, "2001:dba:2::", 48));
  EXPECT_TRUE(has_route(kTable, "2001:dba:1::", 48));
}

TEST_F(ApplyAgainstMorvad, RecursiveResolutionFollowsTheCoveringRoute) {
  int pipe_fd[2];
  ASSERT_EQ(pipe(pipe_fd), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fd[1]);
    auto pibs = register_clients({"e2e-igp", "e2e-ibgp"}, open_rib_handle());
    if (pibs[0] == nullptr || pibs[1] == nullptr) _exit(1);
    // Covers the next hop 2001:dbb:1::7 used below, which at first resolves through this route to
    // fe80::1 on interface 5.
    auto cover = direct("2001:dbb::", 32, "fe80::1", 5, 110, 0);
    if (morva_add_route_buf(pibs[0], &cover, 1, 0) != 1) _exit(1);
    morva_route_add_rec rec;
    uint8_t p[16], nh[16];
    inet_pton(AF_INET6, "2001:dbc::", p);
    inet_pton(AF_INET6, "2001:dbb:1::7", nh);
    morva_route_add_recursive(&rec, kTable, p, 32, nh, 200, 0);
    if (morva_add_route_buf(pibs[1], &rec, 1, 0) != 1) _exit(1);
    // Sent after the covering route and the recursive one on the same handle, so the flag shows
    // that both are in.
    if (morva_clt_set_converged(kTable, pibs[1]) != 1) _exit(1);
    char go;
    if (read(pipe_fd[0], &go, 1) != 1) _exit(1);
    // This /48 also covers 2001:dbb:1::7 and is longer than the /32. The recursive route must move
    // to interface 6 although its owner sends nothing again.
    auto closer = direct("2001:dbb:1::", 48, "fe80::2", 6, 110, 0);
    if (morva_add_route_buf(pibs[0], &closer, 1, 0) != 1) _exit(1);
    _exit(morva_clt_set_converged(kTable, pibs[0]) == 1 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  close(pipe_fd[0]);
  // Looks up an address inside the recursive route's prefix and copies the answer out under the
  // lock. After the release the pointer is only compared with null, never followed. Without a
  // route both outputs keep their old values.
  auto resolved = [](uint32_t* iod, uint8_t gw[16]) {
    uint8_t a[16];
    inet_pton(AF_INET6, "2001:dbc::1", a);
    morva_acquire_rdlock();
    morva_rte* rte = morva_get_best_route(kTable, a, nullptr, nullptr);
    if (rte != nullptr) morva_get_nexthop_and_iod(rte, gw, iod);
    morva_release_rdlock();
    return rte != nullptr;
  };
  ASSERT_TRUE(eventually([] { return morva_clt_is_converged(kTable, "e2e-ibgp") == 1; }));
  uint32_t iod = 0;
  uint8_t gw[16] = {}, want[16];
  ASSERT_TRUE(resolved(&iod, gw));
  EXPECT_EQ(iod, 5u);
  inet_pton(AF_INET6, "fe80::1", want);
  EXPECT_EQ(std::memcmp(gw, want, 16), 0);
  ASSERT_EQ(write(pipe_fd[1], "g", 1), 1);
  close(pipe_fd[1]);
  ASSERT_EQ(wait_exit(child), 0);
  ASSERT_TRUE(eventually([] { return morva_clt_is_converged(kTable, "e2e-igp") == 1; }));
  // Asked once, without a retry: the recursive route must already have moved by the time e2e-igp's
  // flag shows.
  ASSERT_TRUE(resolved(&iod, gw));
  EXPECT_EQ(iod, 6u);
  inet_pton(AF_INET6, "fe80::2", want);
  EXPECT_EQ(std::memcmp(gw, want, 16), 0);
}

// A next hop whose longest match is a recursive route resolves through that route, however many
// recursive routes the chain has, as a reader in another process sees it.
TEST_F(ApplyAgainstMorvad, ResolutionThroughRecursiveRoutesAtEveryDepth) {
  // A table of its own, because kTable holds routes under 2001:db8:: from another test,
  // 2001:db8:63::/48 among them, which would change the matches.
  constexpr uint32_t kChain = 0x80000021u;
  ASSERT_EQ(in_child([] {
              auto pibs = register_clients({"e2e-chain-igp", "e2e-chain-bgp"}, open_rib_handle());
              if (pibs[0] == nullptr || pibs[1] == nullptr) return false;
              // The /32 is there to catch a wrong match: it covers every next hop of the chain, so
              // resolving by anything but the longest match would answer fe80::60 on interface 96
              // instead of fe80::63 on 99.
              morva_route_add_rec igp[] = {
                  direct("2001:db8::", 32, "fe80::60", 96, 110, 0, kChain),
                  direct("2001:db8:63::", 48, "fe80::63", 99, 110, 0, kChain)};
              morva_route_add_rec bgp[2];
              uint8_t p[16], nh[16];
              inet_pton(AF_INET6, "2001:db8:64::", p);
              inet_pton(AF_INET6, "2001:db8:63::1", nh);
              // The chain runs from 2001:db8:65::/48 to 2001:db8:64::1, from there to
              // 2001:db8:63::1, and ends at the direct /48 by fe80::63 on interface 99.
              morva_route_add_recursive(&bgp[0], kChain, p, 48, nh, 200, 0);
              inet_pton(AF_INET6, "2001:db8:65::", p);
              inet_pton(AF_INET6, "2001:db8:64::1", nh);
              morva_route_add_recursive(&bgp[1], kChain, p, 48, nh, 200, 0);
              return morva_add_route_buf(pibs[0], igp, 2, 0) == 1 &&
                     morva_add_route_buf(pibs[1], bgp, 2, 0) == 1 &&
                     morva_clt_set_converged(kChain, pibs[1]) == 1;
            }),
            0);
  ASSERT_TRUE(eventually([] { return morva_clt_is_converged(kChain, "e2e-chain-bgp") == 1; }));
  // The first address passes through two recursive routes, the second through one; both must end
  // at the same direct route.
  for (const char* asked : {"2001:db8:65::5", "2001:db8:64::1"}) {
    SCOPED_TRACE(asked);
    morva_prefix_arg arg{};
    inet_pton(AF_INET6, asked, arg.addr);
    arg.length = 128;
    uint32_t iod = 0, table = 0;
    uint8_t gw[16] = {}, want[16];
    ASSERT_EQ(morva_resolve_next_hop(kChain, &arg, &iod, gw, &table), 1);
    inet_pton(AF_INET6, "fe80::63", want);
    EXPECT_EQ(std::memcmp(gw, want, 16), 0);
    EXPECT_EQ(iod, 99u);
    EXPECT_EQ(table, kChain);
  }
}

TEST_F(ApplyAgainstMorvad, StalePathsGoAfterTheStaleTimeWhenAClientRestarts) {
  ASSERT_EQ(in_child([] {
              auto pibs = register_clients({"e2e-gr"}, open_rib_handle());
              // Set before any route is sent and kept short, so that the test can wait for the
              // leftovers to go.
              if (pibs[0] == nullptr || morva_set_pib_stale_time(pibs[0], 1) != 1) return false;
              std::vector<morva_route_add_rec> recs = {
                  direct("2001:dbd:1::", 48, "fe80::1", 1, 20, 0),
                  direct("2001:dbd:2::", 48, "fe80::1", 1, 20, 0)};
              return morva_add_route_buf(pibs[0], recs.data(), 2, 0) == 1 &&
                     morva_clt_set_converged(kTable, pibs[0]) == 1;
            }),
            0);
  ASSERT_TRUE(eventually([] { return morva_clt_is_converged(kTable, "e2e-gr") == 1; }));
  ASSERT_TRUE(has_route(kTable, "2001:dbd:2::", 48));
  // The first process has ended: the second takes the client over at once.
  ASSERT_EQ(in_child([] {
              auto pibs = register_clients({"e2e-gr"}, open_rib_handle());
              if (pibs[0] == nullptr) return false;
              // Only the first of the two prefixes is sent again; the second is left as the
              // previous process's path and has to age out.
              auto again = direct("2001:dbd:1::", 48, "fe80::1", 1, 20, 0);
              return morva_add_route_buf(pibs[0], &again, 1, 0) == 1 &&
                     morva_clt_set_converged(kTable, pibs[0]) == 1;
            }),
            0);
  // Taken over, the client's flag starts clear until the new process converges.
  ASSERT_TRUE(eventually([] { return morva_clt_is_converged(kTable, "e2e-gr") == 1; }));
  // Convergence alone does not promise the removal, which depends on the stale time, so the
  // route's absence is waited for separately and with its own limit.
  ASSERT_TRUE(eventually([] { return !has_route(kTable, "2001:dbd:2::", 48); }, 5));
  EXPECT_TRUE(has_route(kTable, "2001:dbd:1::", 48));
}

TEST_F(ApplyAgainstMorvad, ASubscriberHearsOfChangesOnItsOwnHandle) {
  ASSERT_EQ(in_child([] {
              // Watcher and feeder use different handles, so that what arrives on this one is
              // meant for the watcher.
              const uint32_t watch_handle = open_rib_handle();
              auto watcher = register_clients({"e2e-watch"}, watch_handle);
              auto feeder = register_clients({"e2e-feed"}, open_rib_handle());
              if (watcher[0] == nullptr || feeder[0] == nullptr) return false;
              // The 77 is the subscriber's own value; it must come back as `aux` in the
              // notification.
              if (morva_notify_request(watcher[0], kBlue, nullptr, 77) != 1) return false;
              // The subscription must be in before the change: the same handle's next request
              // shows that it was served.
              if (morva_clt_set_converged(kBlue, watcher[0]) != 1) return false;
              if (!eventually([] { return morva_clt_is_converged(kBlue, "e2e-watch") == 1; })) {
                return false;
              }
              auto rec = direct("2001:dbe::", 32, "fe80::1", 1, 20, 0, kBlue);
              if (morva_add_route_buf(feeder[0], &rec, 1, 0) != 1) return false;
              // A timeout returns 0 and fails the child after five seconds, where a bare receive
              // could wait for ever.
              pollfd fd{mts_handle_fd(watch_handle), POLLIN, 0};
              if (poll(&fd, 1, 5000) != 1) return false;
              std::vector<uint8_t> buf(MTS_MAX_MESSAGE);
              mts_recv_info info{};
              if (mts_recv(watch_handle, &info, buf.data(), uint32_t(buf.size())) != 0)
                return false;
              // The first record follows the header directly in the message. Copying both out
              // avoids reading structures through a byte buffer that need not be aligned for them.
              morva_batch_hdr h;
              std::memcpy(&h, buf.data(), sizeof h);
              morva_route_nfy_rec r;
              std::memcpy(&r, buf.data() + sizeof h, sizeof r);
              uint8_t want[16];
              inet_pton(AF_INET6, "2001:dbe::", want);
              if (h.hdr.minor != MORVA_NFY_ROUTES || h.count != 1 || h.aux != 77 ||
                  h.client != morva_ptr_link(watcher[0]) || r.table_id != kBlue ||
                  r.prefix_len != 32 || std::memcmp(r.prefix, want, 16) != 0 ||
                  r.kind != MORVA_NOTIFY_BEST) {
                return false;
              }
              // The acknowledgement is made from the received header, so that header has to be
              // kept unchanged until here.
              return morva_send_notify_ack(&h, 1) == 1;
            }),
            0);
  // The configured table carries its configured names.
  morva_acquire_rdlock();
  // The names are compared before the lock is released, since the pointer leads into the server's
  // table and not to a copy.
  morva_tib* blue = morva_get_tib_by_tid(kBlue);
  ASSERT_NE(blue, nullptr);
  EXPECT_STREQ(blue->vrf_name, "blue");
  EXPECT_STREQ(blue->table_name, "base");
  morva_release_rdlock();
  EXPECT_TRUE(has_route(kBlue, "2001:dbe::", 32));
}

// The kernel's own FIB as the oracle: one random table loaded into a private network
// namespace's kernel and into morvad, then random addresses looked up in both.
class RandomTable {
 public:
  // The same seed repeats the table and the lookups only if the calls are made in the same order,
  // as they all draw from one generator.
  explicit RandomTable(uint64_t seed) : rng_(seed) {}

  // 2000::/3 only, so that nothing of the namespace's own (local, link-local, multicast) routes
  // can answer; ::/0 is in the table, so every lookup has an answer on both sides.
  std::vector<std::pair<std::array<uint8_t, 16>, uint8_t>> prefixes(size_t n) {
    // Repeated entries are weights: of 28, four are 64 and three are 48. No length is below 8, so
    // masking never touches the leading bits that keep a prefix inside 2000::/3.
    static constexpr uint8_t kLengths[] = {8,  12, 16, 20, 24,  28,  32,  36, 40, 44,
                                           48, 48, 48, 52, 56,  56,  60,  64, 64, 64,
                                           64, 72, 80, 96, 112, 127, 128, 128};
    std::set<std::pair<std::array<uint8_t, 16>, uint8_t>> seen;
    std::vector<std::pair<std::array<uint8_t, 16>, uint8_t>> out;
    // The default route is entry 0 and comes on top of n, so the result has n + 1 entries; the
    // lookup loop skips it by index.
    out.push_back({{}, 0});
    seen.insert(out.back());
    while (out.size() < n + 1) {
      const uint8_t len = kLengths[rng_() % sizeof kLengths];
      auto a = address();
      // Clears every bit from `len` on, as a prefix has no host bits: with length 12, byte 1 keeps
      // its upper four bits. It must come before the insert, or two spellings of one prefix would
      // count as different.
      for (uint32_t bit = len; bit < 128; ++bit) a[bit / 8] &= uint8_t(~(0x80u >> (bit % 8)));
      // Duplicates are drawn again, not counted. They are certain to occur among short lengths:
      // 2000::/3 has only 32 different /8 prefixes. The same address with another length is a
      // separate route.
      if (seen.insert({a, len}).second) out.push_back({a, len});
    }
    return out;
  }
  std::array<uint8_t, 16> address() {
    std::array<uint8_t, 16> a;
    for (auto& b : a) b = uint8_t(rng_());
    // Forces the top three bits to 001, so the first byte falls between 0x20 and 0x3f; 0xff, for
    // example, becomes 0x3f.
    a[0] = uint8_t(0x20 | (a[0] & 0x1F));
    return a;
  }
  // An address inside the prefix, its host bits random.
  std::array<uint8_t, 16> inside(const std::array<uint8_t, 16>& prefix, uint8_t len) {
    // Starts from a random address and overwrites its first `len` bits with the prefix: for a /48
    // the first six bytes are the prefix's and ten stay random. For a /128 the result is the
    // prefix itself.
    auto a = address();
    for (uint32_t bit = 0; bit < len; ++bit) {
      const uint8_t m = uint8_t(0x80u >> (bit % 8));
      a[bit / 8] = uint8_t((a[bit / 8] & ~m) | (prefix[bit / 8] & m));
    }
    return a;
  }

 private:
  std::mt19937_64 rng_;
};

std::string text_of(const std::array<uint8_t, 16>& a) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}

// "2001:db8::/32 dev lo ...", "2001:db8::1 dev lo ..." (a host route) or "default dev lo ...".
bool parse_fibmatch(const std::string& line, std::array<uint8_t, 16>* prefix, uint8_t* len) {
  // Only the first word matters. "2001:db8::/32 dev lo" gives "2001:db8::/32", with the slash at
  // index 10 and length 32; without a slash the whole word is the address and the length is 128.
  // For "default" the zeroed prefix and length 0 match the table's ::/0 entry.
  const std::string first = line.substr(0, line.find(' '));
  prefix->fill(0);
  if (first == "default") {
    *len = 0;
    return true;
  }
  const size_t slash = first.find('/');
  *len = slash == std::string::npos ? 128 : uint8_t(std::stoi(first.substr(slash + 1)));
  return inet_pton(AF_INET6, first.substr(0, slash).c_str(), prefix->data()) == 1;
}

TEST_F(ApplyAgainstMorvad, LongestMatchEqualsTheKernelsFib) {
  constexpr uint32_t kDiff = 0x80000010u;
  constexpr size_t kPrefixes = 50000;
  constexpr size_t kLookups = 100000;
  // Every run tests another table; the trace below prints the seed with any failure, so that the
  // run can be repeated.
  const uint64_t seed = 0x6d6f727661ull ^ uint64_t(std::time(nullptr));
  SCOPED_TRACE("seed " + std::to_string(seed));
  RandomTable random(seed);
  const auto table = random.prefixes(kPrefixes);
  std::vector<std::array<uint8_t, 16>> lookups;
  for (size_t i = 0; i < kLookups; ++i) {
    // Half inside a prefix of the table, so that the specific routes are hit, not only ::/0.
    if (i % 2 == 0) {
      // Half of the 100000 lookups equals the 50000 prefixes, so each is used once: i = 0 takes
      // entry 1 and i = 99998 takes entry 50000. A longer prefix may still lie inside and be the
      // right answer.
      const auto& p = table[1 + (i / 2) % kPrefixes];
      lookups.push_back(random.inside(p.first, p.second));
    } else {
      lookups.push_back(random.address());
    }
  }

  const std::string routes = base_ + "/kernel-routes", gets = base_ + "/kernel-gets",
                    answers = base_ + "/kernel-answers";
  {
    // The lookups are written in vector order, as the answers are later paired with them by line
    // number. Both files are closed at the end of the block, before the child reads them.
    std::ofstream r(routes), g(gets);
    for (const auto& [addr, len] : table)
      r << "route add " << text_of(addr) << "/" << int(len) << " dev lo\n";
    for (const auto& a : lookups) g << "route get fibmatch " << text_of(a) << "\n";
  }
  // The kernel side, in a child that leaves this process's network namespace alone.
  const pid_t kernel = fork();
  if (kernel == 0) {
    // The namespace belongs to the child and goes away with it, so no routes need removing. The
    // distinct exit codes tell the parent which step failed.
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    if (std::system("ip link set lo up 2>/dev/null") != 0) _exit(78);
    if (std::system(("ip -6 -batch " + routes + " 2>/dev/null").c_str()) != 0) _exit(79);
    // With fibmatch the kernel prints the matching route and its length instead of the address
    // asked for, which is what the comparison needs.
    _exit(std::system(("ip -6 -batch " + gets + " > " + answers + " 2>/dev/null").c_str()) == 0
              ? 0
              : 80);
  }
  ASSERT_GT(kernel, 0);
  const int kernel_status = wait_exit(kernel);
  // These two say that the environment cannot run the test, so it is skipped; 79 and 80 mean that
  // the kernel side itself failed, and they fail the test.
  if (kernel_status == 77 || kernel_status == 78) {
    GTEST_SKIP() << "no private network namespace with a usable loopback here (status "
                 << kernel_status << ")";
  }
  ASSERT_EQ(kernel_status, 0) << "the kernel did not take the table or answer the lookups";

  // The same table into morvad, from a client process.
  ASSERT_EQ(in_child([&] {
              auto pibs = register_clients({"e2e-diff"}, open_rib_handle());
              if (pibs[0] == nullptr) return false;
              std::vector<morva_route_add_rec> recs(table.size());
              const uint8_t none[16] = {};
              for (size_t i = 0; i < table.size(); ++i) {
                // The comparison looks only at prefix and length, so gateway, interface and
                // distance are the same for every route.
                morva_route_add_direct(&recs[i], kDiff, table[i].first.data(), table[i].second,
                                       none, 1, 1, uint32_t(i));
              }
              return morva_add_route_buf(pibs[0], recs.data(), uint32_t(recs.size()), 0) == 1 &&
                     morva_clt_set_converged(kDiff, pibs[0]) == 1;
            }),
            0);
  ASSERT_TRUE(eventually([] { return morva_clt_is_converged(kDiff, "e2e-diff") == 1; }, 30));
  // An exact count is possible because no other test uses this table and the prefixes are all
  // different: 50001 with the default route.
  ASSERT_EQ(morva_get_route_number(kDiff), table.size());

  std::ifstream in(answers);
  size_t compared = 0, differ = 0;
  std::string line;
  morva_acquire_rdlock();
  // Stops at the shorter of the two, so a truncated answer file ends the loop quietly; the check
  // of `compared` against kLookups afterwards is what catches it.
  for (size_t i = 0; i < lookups.size() && std::getline(in, line); ++i) {
    std::array<uint8_t, 16> want;
    uint8_t want_len = 0;
    ASSERT_TRUE(parse_fibmatch(line, &want, &want_len)) << line;
    uint8_t got[16] = {}, got_len = 0;
    morva_rte* rte = morva_get_best_route(kDiff, lookups[i].data(), got, &got_len);
    ++compared;
    if (rte == nullptr || got_len != want_len || std::memcmp(got, want.data(), 16) != 0) {
      // Every mismatch is counted but only the first five are printed, or one broken table could
      // flood the log.
      if (++differ <= 5) {
        ADD_FAILURE() << text_of(lookups[i]) << ": kernel " << line << ", morvad "
                      << (rte ? text_of(*reinterpret_cast<std::array<uint8_t, 16>*>(got)) + "/" +
                                    std::to_string(got_len)
                              : std::string("nothing"));
      }
    }
  }
  morva_release_rdlock();
  EXPECT_EQ(compared, kLookups);
  EXPECT_EQ(differ, 0u);
}

TEST(MorvadConfig, ABadConfigurationFileStopsTheStartWithTheLine) {
  // A writable array, not a string literal, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/morva-apply-conf-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir;
  {
    std::ofstream config(base + "/bad.conf");
    config << "ecmp-max 4\nredistribute sideways\n";
  }
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    const std::string path = morvad_path();
    // execl returns only on failure; 127 then keeps that case apart from the exit status 2
    // expected of morvad.
    execl(path.c_str(), path.c_str(), "--vdc", "9999", "--rundir", base.c_str(), "--config",
          (base + "/bad.conf").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // While the parent holds a write end open, the read loop would never see the end of the output.
  close(out[1]);
  std::string said;
  char chunk[256];
  // Reads to the end before waiting for the process, so a long message cannot fill the pipe and
  // leave both sides waiting for each other.
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) said.append(chunk, size_t(n));
  close(out[0]);
  EXPECT_EQ(wait_exit(pid), 2);
  EXPECT_NE(said.find("bad.conf: line 2: redistribute takes"), std::string::npos) << said;
  // The configuration must be refused before the VDC's runtime directory is created, so a failed
  // start leaves nothing there.
  EXPECT_FALSE(std::filesystem::exists(base + "/vdc-9999"));
  // The overload with an error code does not throw, so a failed clean-up does not fail the test.
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
}

}  // namespace
}  // namespace morva::test
