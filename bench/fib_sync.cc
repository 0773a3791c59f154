// morva-fib against the kernel's own batch interface, side by side in one run and one network
// namespace: the initial sync of N routes (default 1,000,000; MORVA_FIB_BENCH_ROUTES sets it)
// from a running morvad into a kernel table, beside `ip -6 -batch` of the same routes into
// another table; then the lag from a RIB change to the kernel's event for it (p50/p99) and a
// burst of churn; and the syncing process's peak memory.
//
// Needs root (a network namespace and a veth pair); skips otherwise.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <morva/morva.h>
#include <morva/records.h>
#include <morva/transport.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Builds a private test bed in main (run directory, network namespace with a veth pair, its own
// morvad, a loaded RIB), runs the benchmarks against it and takes it down again. The globals carry
// state between these steps: set_up fills them, and each benchmark first looks at g_error and
// skips if it is set. Order matters, because the kernel batch has to be timed before the sync can
// report its ratio to it. The churn benchmark changes the RIB through g_client, times the kernel's
// events on a netlink socket inside the namespace, and finally compares the kernel's table with
// the RIB.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The table the routes are loaded into. fib_command maps it to kernel table 100, so the two have
// to change together.
constexpr uint32_t kRibTable = 0x80000001u;
// Interface number put in each route record; `7=veth0` in fib_command ties it to the device.
constexpr uint32_t kIod = 7;

// An empty g_error lets the benchmarks run; an empty g_netns or g_base tells tear_down that there
// is nothing of that kind to remove.
std::string g_netns, g_base, g_error;
uint32_t g_vdc = 0;
pid_t g_morvad = -1;
size_t g_routes = 1000000;
// Zero means not measured, as when a filter leaves a benchmark out; no ratio is reported then.
double g_ip_rate = 0, g_fib_rate = 0;

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Route i: a /48 (every fourth a /56), every tenth with two next hops.
void prefix_of(size_t i, uint8_t out[16], uint8_t* len) {
  // The index fills bytes 1 to 3, so prefixes stay distinct for i below 2^24. For i = 70,000
  // (0x011170) this gives 2a01:1170::/48, and for i = 3 it gives 2a00:3:0:1100::/56.
  std::memset(out, 0, 16);
  out[0] = 0x2a;
  out[1] = uint8_t(i >> 16);
  out[2] = uint8_t(i >> 8);
  out[3] = uint8_t(i);
  *len = i % 4 == 3 ? 56 : 48;
  if (*len == 56) out[6] = 0x11;
}
void gateway_of(size_t i, int which, uint8_t out[16]) {
  std::memset(out, 0, 16);
  out[0] = 0xfe;
  out[1] = 0x80;
  // The last byte runs from 1 to 16. The step of 7 is no multiple of 16, so the two next hops of
  // one route differ: i = 0 gives 1 and 8.
  out[15] = uint8_t(1 + (i + which * 7) % 16);
}
bool ecmp(size_t i) { return i % 10 == 0; }

// kernel_mismatches compares addresses as strings, so the RIB's are written in the usual short
// IPv6 form, as `ip` prints them.
std::string text(const uint8_t a[16]) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, a, buf, sizeof buf);
  return buf;
}

// Starts a program, looked up through PATH, without waiting for it; returns its pid or -1. With
// err_file the child's stderr is appended to that file, otherwise it shares ours. The caller has
// to reap the child.
pid_t spawn(const std::vector<std::string>& args, const std::string& err_file = "") {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!err_file.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// `ip netns exec` replaces itself with the command, so the pid that spawn returns is morva-fib's
// own: signals, the memory figure from wait4 and /proc all refer to it.
std::vector<std::string> fib_command(bool once) {
  std::vector<std::string> a = {"ip", "netns", "exec", g_netns, MORVA_FIB_PATH, "--vdc",
                                std::to_string(g_vdc), "--rundir", g_base, "--interface",
                                "7=veth0", "--table", "0x80000001:100"};
  if (once) a.push_back("--once");
  return a;
}

morva_pib* g_client = nullptr;

// Sending the batches is not taken as proof that the routes are in: the result is true only once
// the server reports the table converged and holding at least g_routes routes.
bool load_rib() {
  morva_reg_info info{};
  info.name = "bench-feed";
  info.mts_handle = MTS_NO_HANDLE;
  mts_address rib{MTS_RIB_NODE, MTS_RIB_SAP};
  if (mts_open(&rib, &info.mts_handle) != 0) return false;
  g_client = morva_register(&info);
  if (g_client == nullptr) return false;
  std::vector<morva_route_add_rec> recs;
  // One record per next hop: 1,000,000 routes make 1,100,000 records, sent below in 11 batches.
  recs.reserve(g_routes + g_routes / 10);
  for (size_t i = 0; i < g_routes; ++i) {
    uint8_t p[16], g[16], len;
    prefix_of(i, p, &len);
    for (int w = 0; w < (ecmp(i) ? 2 : 1); ++w) {
      gateway_of(i, w, g);
      recs.emplace_back();
      morva_route_add_direct(&recs.back(), kRibTable, p, len, g, kIod, 1, 0);
    }
  }
  for (size_t at = 0; at < recs.size(); at += 100000) {
    const size_t n = std::min<size_t>(100000, recs.size() - at);
    if (morva_add_route_buf(g_client, &recs[at], uint32_t(n), 0) != 1) return false;
  }
  if (morva_clt_set_converged(kRibTable, g_client) != 1) return false;
  // 6000 polls of 10 ms, so about 60 s before giving up.
  for (int i = 0; i < 6000; ++i) {
    if (morva_clt_is_converged(kRibTable, "bench-feed") == 1 &&
        morva_get_route_number(kRibTable) >= g_routes) {
      return true;
    }
    usleep(10000);
  }
  return false;
}

bool set_up() {
  if (const char* n = getenv("MORVA_FIB_BENCH_ROUTES")) g_routes = std::strtoul(n, nullptr, 10);
  // The comma operator stores the reason and still returns false.
  if (geteuid() != 0) return (g_error = "needs root for a network namespace"), false;
  char dir[] = "/tmp/morva-fib-bench-XXXXXX";
  if (!mkdtemp(dir)) return (g_error = "no temporary directory"), false;
  g_base = dir;
  g_vdc = 700 + uint32_t(getpid() % 200);
  // The client library finds its server through these two variables, so they are set before the
  // first mts_open; morvad gets the same values as arguments.
  setenv("MORVA_VDC", std::to_string(g_vdc).c_str(), 1);
  setenv("MORVA_RUNDIR", g_base.c_str(), 1);
  // Named before it is created, so that tear_down also deletes it when a later link command fails.
  g_netns = "morva-fib-bench-" + std::to_string(getpid());
  const std::string in = "ip -n " + g_netns + " ";
  // Both ends have to be up: a veth has carrier only while its peer is up, and the kernel refuses
  // routes over a device that is down.
  if (!sh("ip netns add " + g_netns) ||
      !sh(in + "link set lo up && " + in + "link add veth0 type veth peer name veth1 && " + in +
          "link set veth1 up && " + in + "link set veth0 up")) {
    return (g_error = "no network namespace with a veth pair"), false;
  }
  g_morvad = spawn({MORVAD_PATH, "--vdc", std::to_string(g_vdc), "--rundir", g_base});
  if (g_morvad < 0) return (g_error = "cannot start morvad"), false;
  mts_address rib{MTS_RIB_NODE, MTS_RIB_SAP};
  uint32_t probe = MTS_NO_HANDLE;
  // Gives the new daemon about 5 s (500 tries of 10 ms) to accept a connection. The handle serves
  // only as a test and is closed again.
  for (int i = 0; i < 500 && mts_open(&rib, &probe) != 0; ++i) usleep(10000);
  if (probe == MTS_NO_HANDLE || !morva_api_init()) return (g_error = "morvad not reachable"), false;
  mts_close(probe);
  if (!load_rib()) return (g_error = "the RIB did not take the routes"), false;
  return true;
}

// Also runs after a set_up that stopped halfway, hence the test before each resource. morvad is
// ended and reaped before its run directory is deleted.
void tear_down() {
  if (!g_netns.empty()) (void)sh("ip netns del " + g_netns + " 2>/dev/null");
  morva_api_close();
  if (g_morvad > 0) {
    kill(g_morvad, SIGTERM);
    waitpid(g_morvad, nullptr, 0);
  }
  if (!g_base.empty()) (void)sh("rm -rf " + g_base);
}

void BM_KernelBatch(benchmark::State& state) {
  if (!g_error.empty()) return state.SkipWithError(g_error.c_str());
  const std::string file = g_base + "/batch";
  {
    // The file is written before the clock starts, so only `ip` itself is timed. Table 101 keeps
    // these routes out of table 100, which kernel_mismatches reads.
    std::ofstream out(file);
    for (size_t i = 0; i < g_routes; ++i) {
      uint8_t p[16], g[16], g2[16], len;
      prefix_of(i, p, &len);
      gateway_of(i, 0, g);
      gateway_of(i, 1, g2);
      out << "route add " << text(p) << "/" << int(len) << " table 101 proto 202 metric 20";
      if (ecmp(i)) {
        out << " nexthop via " << text(g) << " dev veth0 nexthop via " << text(g2)
            << " dev veth0\n";
      } else {
        out << " via " << text(g) << " dev veth0\n";
      }
    }
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = sh("ip -n " + g_netns + " -6 -batch " + file);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) return state.SkipWithError("ip -batch failed");
    state.SetIterationTime(s);
    g_ip_rate = double(g_routes) / s;
  }
  state.counters["routes_per_s"] = g_ip_rate;
}

void BM_FibInitialSync(benchmark::State& state) {
  if (!g_error.empty()) return state.SkipWithError(g_error.c_str());
  for (auto _ : state) {
    // The time runs from before the spawn to the exit of the `--once` process, so program start
    // and reading the RIB are part of it.
    const auto start = Clock::now();
    const pid_t pid = spawn(fib_command(true), g_base + "/fib-once.log");
    // -1 would make the wait below take any child, morvad included.
    if (pid < 0) return state.SkipWithError("cannot start morva-fib");
    int status = 0;
    rusage usage{};
    // wait4 instead of waitpid because it also returns this one child's resource usage.
    wait4(pid, &status, 0, &usage);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("sync failed");
    state.SetIterationTime(s);
    g_fib_rate = double(g_routes) / s;
    // Linux gives ru_maxrss in KiB.
    state.counters["max_rss_MiB"] = double(usage.ru_maxrss) / 1024.0;
  }
  state.counters["routes_per_s"] = g_fib_rate;
  if (g_ip_rate > 0) state.counters["ratio_to_ip_batch"] = g_fib_rate / g_ip_rate;
}

// A netlink listener of the namespace's route events, made inside it.
mnl_socket* listener_in_netns() {
  const int self = ::open("/proc/self/ns/net", O_RDONLY);
  const int target = ::open(("/var/run/netns/" + g_netns).c_str(), O_RDONLY);
  // A socket belongs to the namespace its thread is in when it is created. The thread therefore
  // enters the target, opens the socket and goes back; the socket stays bound to the target.
  if (self < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) return nullptr;
  mnl_socket* nl = mnl_socket_open(NETLINK_ROUTE);
  if (nl) mnl_socket_bind(nl, RTMGRP_IPV6_ROUTE, MNL_SOCKET_AUTOPID);
  int big = 64 << 20;
  // A burst can queue events faster than they are read, and an overflowing buffer loses them. The
  // FORCE variant goes beyond the system's limit, which needs privilege.
  if (nl) setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  (void)setns(self, CLONE_NEWNET);
  ::close(self);
  ::close(target);
  return nl;
}

// Waits until the kernel has reported `count` new routes in table 100, or the one of `want`
// when it is given; false after 10 s.
bool wait_events(mnl_socket* nl, size_t count, const uint8_t* want = nullptr,
                 uint8_t want_len = 0) {
  std::vector<char> buf(1 << 16);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  size_t seen = 0;
  while (Clock::now() < deadline) {
    pollfd fd{mnl_socket_get_fd(nl), POLLIN, 0};
    // The short timeout brings the loop back to its deadline test even when no event arrives.
    if (poll(&fd, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd.fd, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    auto* nlh = reinterpret_cast<nlmsghdr*>(buf.data());
    int left = int(n);
    // One datagram may carry several messages.
    for (; mnl_nlmsg_ok(nlh, left); nlh = mnl_nlmsg_next(nlh, &left)) {
      if (nlh->nlmsg_type != RTM_NEWROUTE) continue;
      auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_get_payload(nlh));
      if (want == nullptr) {
        if (++seen >= count) return true;
        continue;
      }
      if (rtm->rtm_dst_len != want_len) continue;
      const char* end = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
      // The attributes follow the rtmsg header; each step is checked against the end of the
      // message before the attribute is read.
      for (auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof *rtm));
           mnl_attr_ok(a, int(end - reinterpret_cast<const char*>(a))); a = mnl_attr_next(a)) {
        if (mnl_attr_get_type(a) == RTA_DST && std::memcmp(mnl_attr_get_payload(a), want, 16) == 0)
          return true;
      }
    }
  }
  return false;
}

// Prefixes where the kernel's table 100 differs from the RIB's best paths, read back with `ip`
// (not with morva-fib's own netlink code) and compared route by route.
struct Compare {
  std::map<std::string, std::set<std::string>> rib;
};

// Called for each route of the RIB table; arg is the Compare to fill.
int note_best(morva_rte* rte, const uint8_t* key, uint8_t length, void* arg) {
  auto& rib = static_cast<Compare*>(arg)->rib;
  if (rte == nullptr) return 0;
  std::set<std::string>& hops = rib[text(key) + "/" + std::to_string(length)];
  const auto* nh = morva_link_to<morva_nh>(rte->paths);
  // The first best_count entries of the path list are taken as the best ones; the null test ends
  // the walk if the list is shorter.
  for (uint32_t i = 0; nh && i < rte->best_count; ++i, nh = morva_link_to<morva_nh>(nh->next)) {
    hops.insert(text(morva_link_to<morva_nh_info>(nh->nh_info)->u.gateway));
  }
  return 0;
}

size_t kernel_mismatches() {
  Compare c;
  morva_get_each_route(g_client, kRibTable, 0, note_best, &c);
  // `-o` puts a route with several next hops on one line, so each line read is one route.
  FILE* p = popen(("ip -n " + g_netns + " -6 -o route show table 100").c_str(), "r");
  if (p == nullptr) return SIZE_MAX;
  size_t differ = 0, seen = 0;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::istringstream words(line);
    std::string prefix, w;
    words >> prefix;
    std::set<std::string> hops;
    while (words >> w) {
      // Reads the address after each `via`, which covers both the single form and the `nexthop
      // via` form. A set makes the order of next hops irrelevant.
      if (w == "via" && (words >> w)) hops.insert(w);
    }
    auto it = c.rib.find(prefix);
    ++seen;
    if (it == c.rib.end() || it->second != hops) ++differ;
  }
  pclose(p);
  // RIB routes the kernel did not list count as well: with 5 in the RIB, 4 listed and one of those
  // with a wrong gateway, the result is 1 + 1 = 2.
  return differ + (c.rib.size() > seen ? c.rib.size() - seen : 0);
}

void BM_FibChurn(benchmark::State& state) {
  if (!g_error.empty()) return state.SkipWithError(g_error.c_str());
  // Opened before morva-fib starts, so no change made below can come before the subscription.
  mnl_socket* nl = listener_in_netns();
  if (nl == nullptr) return state.SkipWithError("no listener in the namespace");
  const pid_t fib = spawn(fib_command(false), g_base + "/fib.log");
  // -1 would make the kill at the end signal every process this user can reach.
  if (fib < 0) {
    mnl_socket_close(nl);
    return state.SkipWithError("cannot start morva-fib");
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Wait until it has synced (it logs once per table), then measure one change at a time.
  bool synced = false;
  // 600 tries of 100 ms. This log is separate from fib-once.log, whose text from the earlier run
  // could otherwise pass for this process's sync.
  for (int i = 0; i < 600 && !synced; ++i) {
    std::ifstream log(g_base + "/fib.log");
    std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    synced = all.find("synced table") != std::string::npos;
    if (!synced) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!synced) {
    kill(fib, SIGTERM);
    waitpid(fib, nullptr, 0);
    mnl_socket_close(nl);
    return state.SkipWithError("morva-fib did not sync within 60 s");
  }
  std::vector<double> lags;
  double burst_s = 0;
  size_t burst = std::min<size_t>(100000, g_routes);
  for (auto _ : state) {
    for (size_t i = 0; i < 1000; ++i) {
      uint8_t p[16], g[16], len;
      // Steps of 97 spread the changes: with 1,000,000 routes the 1000 prefixes are distinct, with
      // indexes 0 to 96,903.
      prefix_of(i * 97 % g_routes, p, &len);
      gateway_of(i, 3, g);
      // Loaded gateways have 0 in this byte, so the path is new to the route; the burst uses 0x88
      // to differ from both.
      g[14] = 0x77;
      morva_route_add_rec rec;
      morva_route_add_direct(&rec, kRibTable, p, len, g, kIod, 0, 0);
      const auto start = Clock::now();
      if (morva_add_route_buf(g_client, &rec, 1, 0) != 1) break;
      // Waiting for this very prefix skips events still queued from other routes. A failure ends
      // the sampling early, which shows in lag_samples.
      if (!wait_events(nl, 1, p, len)) break;
      lags.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // A burst: one best path more on `burst` routes (every one of them changes), in the
    // library's batches; timed until the kernel has reported them all.
    std::vector<morva_route_add_rec> recs(burst);
    for (size_t i = 0; i < burst; ++i) {
      uint8_t p[16], g[16], len;
      // Counts down from the last route: with the default size the burst takes indexes 900,000 to
      // 999,999, clear of the prefixes changed singly above.
      prefix_of(g_routes - 1 - i, p, &len);
      gateway_of(i, 5, g);
      g[14] = 0x88;
      morva_route_add_direct(&recs[i], kRibTable, p, len, g, kIod, 0, 0);
    }
    const auto start = Clock::now();
    morva_add_route_buf(g_client, recs.data(), uint32_t(burst), 0);
    const bool seen = wait_events(nl, burst);
    burst_s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(burst_s);
    // No return here, since the counters and the clean-up below still have to run.
    if (!seen) state.SkipWithError("the burst's last change never reached the kernel");
  }
  // Compared while morva-fib is still running; its /proc entry, read next, also needs the process
  // alive.
  state.counters["mismatches_after_churn"] = double(kernel_mismatches());
  std::ifstream status("/proc/" + std::to_string(fib) + "/status");
  // The RIB's segments are shared memory that every reader maps; what the process holds of its
  // own is the anonymous part.
  for (std::string line; std::getline(status, line);) {
    for (const char* field : {"VmHWM:", "RssAnon:", "RssShmem:"}) {
      if (line.rfind(field, 0) == 0) {
        // Drops the colon from the name and turns kB into MiB: `VmHWM: 204800 kB` becomes
        // VmHWM_MiB = 200.
        state.counters[std::string(field, std::strlen(field) - 1) + "_MiB"] =
            std::stod(line.substr(std::strlen(field))) / 1024;
      }
    }
  }
  kill(fib, SIGTERM);
  waitpid(fib, nullptr, 0);
  mnl_socket_close(nl);
  std::sort(lags.begin(), lags.end());
  if (!lags.empty()) {
    // With all 1000 samples these are the sorted entries 500 and 990.
    state.counters["lag_p50_us"] = lags[lags.size() / 2];
    state.counters["lag_p99_us"] = lags[lags.size() * 99 / 100];
  }
  state.counters["lag_samples"] = double(lags.size());
  state.counters["burst_changes"] = double(burst);
  state.counters["burst_changes_per_s"] = double(burst) / burst_s;
}

}  // namespace

// Benchmarks run in the order registered here. One iteration each, as a second `route add` of the
// same batch would fail on routes that exist; manual time keeps the preparation out of the result.
BENCHMARK(BM_KernelBatch)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FibInitialSync)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FibChurn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A failed set-up does not stop the program: the benchmarks report the reason as skipped, and
  // tear_down still runs.
  if (!set_up() && g_error.empty()) g_error = "set-up failed";
  benchmark::RunSpecifiedBenchmarks();
  if (g_ip_rate > 0 && g_fib_rate > 0) {
    std::printf("initial sync of %zu routes: morva-fib %.0f routes/s, ip -6 -batch %.0f routes/s, "
                "ratio %.2f\n",
                g_routes, g_fib_rate, g_ip_rate, g_fib_rate / g_ip_rate);
  }
  tear_down();
  benchmark::Shutdown();
  return 0;
}
