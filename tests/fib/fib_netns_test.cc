// morva-fib against a real morvad and a real kernel: a private network namespace with a veth
// pair, routes loaded with `morva load`, the kernel's table read back with `ip` and compared with
// what the RIB's best paths say, prefix by prefix: after the first sync, after churn, and after
// morva-fib is killed and started again (when nothing unchanged may be deleted or re-added).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <morva/morva.h>
#include <morva/records.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/morvad_child.h"
#include "support/morvad_suite.h"

namespace morva::test {
namespace {

#ifdef MORVA_FIB_PATH
constexpr uint32_t kRibTable = 0x80000001u;
// These values are repeated as text in the arguments of start_fib ("0x80000001:100", "201",
// "7=veth0"); change both places together, or kernel_table() reads a table or protocol that
// morva-fib doesn't write.
constexpr int kKernelTable = 100;
constexpr int kProtocol = 201;
constexpr uint32_t kIod = 7;  // the ordinal the routes use, named veth0 for morva-fib
constexpr int kBaseRoutes = 2000;
constexpr int kNextHops = 8;

// Returns standard output only. The exit status is dropped, so a command that fails without
// printing looks the same as one with nothing to say.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string hex(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", i);
  return buf;
}

// A prefix as the kernel writes it.
std::string canonical(const std::string& prefix) {
  const size_t slash = prefix.find('/');
  uint8_t a[16];
  // Going through the binary form gives one spelling for each address: 2001:db8:0::/48 becomes
  // 2001:db8::/48. An address without a length gets /128, because `ip` leaves that out for host
  // routes. Text that is no IPv6 address comes back unchanged.
  if (inet_pton(AF_INET6, prefix.substr(0, slash).c_str(), a) != 1) return prefix;
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, a, buf, sizeof buf);
  return std::string(buf) + (slash == std::string::npos ? "/128" : prefix.substr(slash));
}

// What a prefix should be in the kernel: "blackhole", or its sorted next hops as "gw@dev"
// ("-" for no gateway).
using Table = std::map<std::string, std::string>;

// The set has sorted the hops and dropped duplicates, so two routes with the same hops give the
// same text whatever order they were listed in.
std::string hops_text(std::set<std::string> hops) {
  std::string out;
  for (const std::string& h : hops) out += (out.empty() ? "" : ",") + h;
  return out;
}

// `ip -6 -o route show` lines, one route a line ("\" stands for the breaks of a multipath route).
Table parse_ip_routes(const std::string& text) {
  Table table;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string t; words >> t;) w.push_back(t);
    if (w.empty()) continue;
    size_t at = 0;
    const bool blackhole = w[0] == "blackhole";
    if (blackhole) ++at;
    const std::string prefix = canonical(w[at]);
    // The listing names a device for a blackhole too ("dev lo"); stopping here keeps it from being
    // read as a hop.
    if (blackhole) {
      table[prefix] = "blackhole";
      continue;
    }
    std::set<std::string> hops;
    std::string gw = "-", dev;
    // Stores the hop gathered so far and starts a new one. Without a device there is nothing to
    // store, so the first "nexthop" of a multipath line adds no empty hop. The last hop has no
    // "nexthop" after it, which is why the call is repeated after the loop.
    auto close_hop = [&] {
      if (!dev.empty()) hops.insert(gw + "@" + dev);
      gw = "-";
      dev.clear();
    };
    for (size_t i = at + 1; i < w.size(); ++i) {
      if (w[i] == "nexthop") close_hop();
      if (w[i] == "via" && i + 1 < w.size()) gw = w[++i];
      if (w[i] == "dev" && i + 1 < w.size()) dev = w[++i];
    }
    close_hop();
    table[prefix] = hops_text(hops);
  }
  return table;
}

// The routes this test gives the RIB, by client layer.  A prefix's best paths are those of its
// best layer (lowest distance); recursive next hops are followed through the model itself.
struct Path {
  std::string gateway;  // "" with recursive set: recursive; "" alone: attached
  std::string recursive;
  bool discard = false;
};
struct Layer {
  uint8_t distance;
  std::map<std::string, std::vector<Path>> routes;
};

// Tests change the layers in step with what they load or delete, and expected() is worked out
// afresh from them each time. Prefix keys must be in canonical form, or the lookups and the
// comparison with the kernel miss them.
class Model {
 public:
  std::map<std::string, Layer> layers;  // client -> its routes

  std::vector<Path> best(const std::string& prefix) const {
    const Layer* winner = nullptr;
    for (const auto& [client, layer] : layers) {
      // The whole path set comes from one layer; paths of different clients are never mixed. On
      // equal distances the strict comparison keeps the client whose name sorts first.
      if (layer.routes.count(prefix) && (!winner || layer.distance < winner->distance)) {
        winner = &layer;
      }
    }
    return winner ? winner->routes.at(prefix) : std::vector<Path>{};
  }
  // Host routes of the next hops only: the recursive addresses here are all /128s.
  std::set<std::string> resolve(const std::string& address, int depth = 0) const {
    std::set<std::string> out;
    // Ends a chain of next hops that leads back to itself; such an address resolves to nothing.
    if (depth > 8) return out;
    for (const Path& p : best(canonical(address + "/128"))) {
      if (!p.recursive.empty()) {
        auto deeper = resolve(p.recursive, depth + 1);
        // A recursive path contributes a single hop, not all that its next hop has. For example
        // 2001:db8:fffe::1 leads to 2001:db8:ffff::1, whose route goes via fe80::101, so the
        // result is fe80::101@veth0. Where the host route is attached, the address itself serves
        // as the gateway.
        if (!deeper.empty()) return {*deeper.begin()};  // the first resolvable best path
      } else if (!p.discard) {
        return {(p.gateway.empty() ? address : p.gateway) + "@veth0"};
      }
    }
    return out;
  }
  Table expected() const {
    std::set<std::string> prefixes;
    for (const auto& [client, layer] : layers) {
      for (const auto& [prefix, paths] : layer.routes) prefixes.insert(prefix);
    }
    Table table;
    for (const std::string& prefix : prefixes) {
      std::set<std::string> hops;
      bool discard = false;
      for (const Path& p : best(prefix)) {
        if (p.discard) {
          discard = true;
        } else if (!p.recursive.empty()) {
          for (const std::string& h : resolve(p.recursive)) hops.insert(h);
        } else {
          hops.insert((p.gateway.empty() ? "-" : p.gateway) + "@veth0");
        }
      }
      // One discard path outweighs any hops beside it. A prefix whose next hops can't be resolved
      // gets no entry at all, which means the kernel must not have it either.
      if (discard) {
        table[prefix] = "blackhole";
      } else if (!hops.empty()) {
        table[prefix] = hops_text(hops);
      }
    }
    return table;
  }
};

// One route line of a route file.
std::string line_of(const std::string& prefix, const Path& p, uint8_t distance) {
  // A direct path of the base layer comes out as "2001:db8:6::/48 via fe80::7 dev 7 distance 10".
  // A recursive path names no device, because that follows from resolving its next hop.
  std::string line = prefix;
  if (!p.recursive.empty()) {
    line += " recursive " + p.recursive;
  } else {
    if (!p.gateway.empty()) line += " via " + p.gateway;
    line += " dev " + std::to_string(kIod);
  }
  if (p.discard) line += " type 23";
  return line + " distance " + std::to_string(distance);
}

// The server and the namespace are shared by the whole suite, while morva-fib belongs to a single
// test. Routes a test loads stay in the RIB for the tests after it, so a check must either count
// only its own prefixes or allow for the others.
class FibInNamespace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A failed ASSERT inside a helper returns only from that helper; the wrapper makes the caller
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(suite_.prepare("/tmp/morva-fib-XXXXXX"));
    ASSERT_NO_FATAL_FAILURE(suite_.start({}));
    netns_ = "morva-fib-" + std::to_string(getpid());
    if (std::system(("ip netns add " + netns_ + " 2>/dev/null").c_str()) != 0) {
      // The empty name is the sign that no namespace exists: SetUp then skips each test, and the
      // suite's tear-down deletes nothing.
      netns_.clear();
      return;
    }
    // Both ends of the pair are brought up, since a veth has a carrier only while its peer is up
    // too.
    const std::string in = "ip -n " + netns_ + " ";
    ASSERT_EQ(std::system((in + "link set lo up && " + in +
                           "link add veth0 type veth peer name veth1 && " + in +
                           "link set veth1 up && " + in + "link set veth0 up")
                              .c_str()),
              0);
  }
  static void TearDownTestSuite() {
    if (!netns_.empty()) (void)std::system(("ip netns del " + netns_).c_str());
    suite_.finish();
  }
  void SetUp() override {
    if (netns_.empty()) GTEST_SKIP() << "no network namespace can be made here";
  }
  void TearDown() override { stop_fib(SIGKILL); }

  static std::string cli(const std::string& args) {
    return std::string(MORVA_CLI_PATH) + " --vdc " + std::to_string(suite_.vdc()) + " --rundir " +
           suite_.base() + " " + args;
  }
  // Loads the layer's routes as its client with `morva load`, or deletes them with `morva
  // delete`.
  void load(const std::string& client, const Layer& layer, const std::string& command = "load") {
    const std::string file = suite_.base() + "/" + client + ".routes";
    {
      // The inner block closes the file, and so writes it out, before the command reads it. A
      // prefix with several paths gets one line for each. The file is named after the client and
      // overwritten by its next load or delete.
      std::ofstream out(file);
      for (const auto& [prefix, paths] : layer.routes) {
        for (const Path& p : paths) out << line_of(prefix, p, layer.distance) << "\n";
      }
    }
    const std::string args = command == "load" ? "load --client " + client + " " + file
                                                : "delete --client " + client + " --file " + file;
    ASSERT_EQ(std::system((cli(args) + " >/dev/null").c_str()), 0);
  }
  void start_fib(const std::vector<std::string>& extra = {}) {
    log_ = suite_.base() + "/fib.log";
    // sync_line() takes the first match in the log, so the line of an earlier run would pass for
    // the new one's sync.
    std::remove(log_.c_str());
    fib_ = fork();
    if (fib_ == 0) {
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) dup2(fd, STDERR_FILENO);
      // `ip netns exec` finally replaces itself with the command, so fib_ is the process id of
      // morva-fib itself and stop_fib() signals the right process.
      std::vector<std::string> args = {"ip", "netns", "exec", netns_, MORVA_FIB_PATH,
                                       "--vdc", std::to_string(suite_.vdc()), "--rundir",
                                       suite_.base(), "--interface", "7=veth0", "--table",
                                       "0x80000001:100", "--protocol", "201"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      // The pointers lead into the strings of args, so args must be complete before this loop and
      // unchanged until the exec.
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("ip", argv.data());
      _exit(127);
    }
    ASSERT_GT(fib_, 0);
    // Returning only after the first sync lets callers read sync_line() straight away. If
    // morva-fib never gets that far, the log is shown with the failure.
    ASSERT_TRUE(eventually([&] { return sync_line().size() > 0; })) << log_text();
  }
  void stop_fib(int signal) {
    // The guard matters: kill() with -1 would signal every process the user may signal. It also
    // lets TearDown run after a test that has already stopped morva-fib or was skipped.
    if (fib_ <= 0) return;
    kill(fib_, signal);
    // Waiting for the end means that whatever morva-fib does to the kernel on its way out is done
    // when the caller reads the table.
    waitpid(fib_, nullptr, 0);
    fib_ = -1;
  }
  std::string log_text() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string sync_line() const {
    const std::string text = log_text();
    const size_t at = text.find("synced table");
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
  }
  static Table kernel_table() {
    return parse_ip_routes(run("ip -n " + netns_ + " -6 -o route show table " +
                               std::to_string(kKernelTable) + " proto " +
                               std::to_string(kProtocol)));
  }
  // Prefixes where the kernel and the model differ, waiting for the kernel to settle.
  static size_t mismatches(const Model& model, std::string* first = nullptr) {
    const Table want = model.expected();
    size_t differ = 0;
    const bool settled = eventually([&] { return kernel_table() == want; }, 15);
    if (settled) return 0;
    // Read once more after the wait has run out, so a route that arrives only now no longer counts
    // as a difference. The keys of both tables are joined, which finds routes missing on either
    // side.
    const Table got = kernel_table();
    std::set<std::string> keys;
    for (const auto& [k, v] : want) keys.insert(k);
    for (const auto& [k, v] : got) keys.insert(k);
    for (const std::string& k : keys) {
      auto w = want.find(k), g = got.find(k);
      const std::string ws = w == want.end() ? "(none)" : w->second;
      const std::string gs = g == got.end() ? "(none)" : g->second;
      if (ws == gs) continue;
      if (first && differ == 0) *first = k + ": kernel " + gs + ", RIB " + ws;
      ++differ;
    }
    return differ;
  }

  // Base routes of every kind: direct, ECMP, attached, discard, recursive through host routes
  // of next hops, and recursive through recursive host routes.
  static Model base_model() {
    Model m;
    Layer& base = m.layers["fib-base"];
    base.distance = 10;
    for (int k = 1; k <= kNextHops; ++k) {
      char nh[64], gw[64], deep[64];
      std::snprintf(nh, sizeof nh, "2001:db8:ffff::%x/128", k);
      std::snprintf(gw, sizeof gw, "fe80::1%02x", k);
      std::snprintf(deep, sizeof deep, "2001:db8:fffe::%x/128", k);
      // Two chains for each k: 2001:db8:ffff::1/128 goes via fe80::101, and 2001:db8:fffe::1/128
      // is recursive through 2001:db8:ffff::1, so its users need two steps to reach a gateway.
      base.routes[canonical(nh)] = {{gw, "", false}};
      base.routes[canonical(deep)] = {
          {"", std::string(nh).substr(0, std::string(nh).find('/')), false}};
    }
    for (int i = 0; i < kBaseRoutes; ++i) {
      char prefix[64], gw[64], gw2[64], nh[64];
      std::snprintf(prefix, sizeof prefix, "2001:db8:%x::/48", i);
      std::snprintf(gw, sizeof gw, "fe80::%x", i % 50 + 1);
      // The second gateway runs from 51 to 100 and the first from 1 to 50, so an ECMP route always
      // has two distinct hops: i = 1 gives fe80::2 and fe80::34.
      std::snprintf(gw2, sizeof gw2, "fe80::%x", i % 50 + 51);
      // Odd routes use a one-step next hop and even ones a two-step one. For i = 4 it is
      // 2001:db8:fffe::5, which ends at fe80::105; for i = 5 it is 2001:db8:ffff::6, which ends at
      // fe80::106.
      std::snprintf(nh, sizeof nh, "2001:db8:%s::%x", i % 2 ? "ffff" : "fffe", i % kNextHops + 1);
      std::vector<Path>& paths = base.routes[canonical(prefix)];
      switch (i % 6) {
        case 0: paths = {{gw, "", false}}; break;
        case 1: paths = {{gw, "", false}, {gw2, "", false}}; break;
        case 2: paths = {{"", "", false}}; break;
        case 3: paths = {{"", "", true}}; break;
        default: paths = {{"", nh, false}}; break;
      }
    }
    return m;
  }

  static inline MorvadSuite suite_;
  static inline std::string netns_;
  std::string log_;
  pid_t fib_ = -1;
};

TEST_F(FibInNamespace, KernelFollowsTheRibThroughSyncChurnAndRestart) {
  Model model = base_model();
  ASSERT_NO_FATAL_FAILURE(load("fib-base", model.layers["fib-base"]));
  ASSERT_NO_FATAL_FAILURE(start_fib());
  std::string first;
  EXPECT_EQ(mismatches(model, &first), 0u) << first;

  // Churn: a better client takes prefixes over, moves next hops (their dependants follow) and
  // adds routes; then withdraws part of it again.
  Layer& churn = model.layers["fib-churn"];
  // Lower than the 10 of the base layer, so this client's paths replace the base paths wherever
  // both have the prefix. Every ninth i is a discard and must turn into a blackhole.
  churn.distance = 5;
  for (int i = 0; i < kBaseRoutes; i += 3) {
    char prefix[64], gw[64];
    std::snprintf(prefix, sizeof prefix, "2001:db8:%x::/48", i);
    std::snprintf(gw, sizeof gw, "fe80::2%03x", i % 100);
    churn.routes[canonical(prefix)] = {{gw, "", i % 9 == 0}};
  }
  for (int k = 1; k <= kNextHops; k += 2) {
    char nh[64];
    std::snprintf(nh, sizeof nh, "2001:db8:ffff::%x/128", k);
    // Only the host route changes in the RIB, yet the routes that depend on it must move in the
    // kernel: 2001:db8:4::/48, recursive through 2001:db8:fffe::5, goes from fe80::105 to
    // fe80::35.
    churn.routes[canonical(nh)] = {{"fe80::3" + std::to_string(k), "", false}};
  }
  for (int i = 0; i < 500; ++i) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "2001:db9:%x::/48", i);
    churn.routes[canonical(prefix)] = {{"fe80::4", "", false}, {"fe80::5", "", false}};
  }
  ASSERT_NO_FATAL_FAILURE(load("fib-churn", churn));
  EXPECT_EQ(mismatches(model, &first), 0u) << first;
  Layer withdrawn{churn.distance, {}};
  for (int n = 0; n < 300 && !churn.routes.empty(); ++n) {
    // churn refers into the model, so erasing here also updates what is expected. The first 300 in
    // text order are all /48s that the base layer holds too, so their base paths must come back.
    withdrawn.routes.insert(*churn.routes.begin());
    churn.routes.erase(churn.routes.begin());
  }
  ASSERT_NO_FATAL_FAILURE(load("fib-churn", withdrawn, "delete"));
  EXPECT_EQ(mismatches(model, &first), 0u) << first;

  // Killed, with changes while it is gone; started again it changes only what changed.
  stop_fib(SIGKILL);
  Layer& late = model.layers["fib-late"];
  late.distance = 4;
  std::set<std::string> changed;
  for (int i = 1; i < kBaseRoutes && changed.size() < 100; i += 7) {
    const std::string prefix = canonical("2001:db8:" + hex(i) + "::/48");
    // None of these prefixes had fe80::6 as its only hop before. One that did would need no write,
    // and touched would then fall short of changed.
    late.routes[prefix] = {{"fe80::6", "", false}};
    changed.insert(prefix);
  }
  ASSERT_NO_FATAL_FAILURE(load("fib-late", late));
  const std::string events = suite_.base() + "/monitor";
  const pid_t monitor = fork();
  // The monitor starts before morva-fib so that it sees every write of the restart. The pause
  // after the fork gives it time to subscribe, and the one before it is stopped lets the last
  // events reach the file.
  if (monitor == 0) {
    const int fd = ::open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) dup2(fd, STDOUT_FILENO);
    execlp("ip", "ip", "-n", netns_.c_str(), "-6", "monitor", "route",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(monitor, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_NO_FATAL_FAILURE(start_fib());
  EXPECT_EQ(mismatches(model, &first), 0u) << first;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(monitor, SIGTERM);
  waitpid(monitor, nullptr, 0);
  std::ifstream in(events);
  size_t lines = 0, deletions = 0;
  std::set<std::string> touched;
  for (std::string line; std::getline(in, line);) {
    if (line.find("proto " + std::to_string(kProtocol)) == std::string::npos) continue;
    ++lines;
    deletions += line.rfind("Deleted", 0) == 0;
    std::istringstream w(line);
    std::string word;
    w >> word;
    // A deletion puts "Deleted" in front, so the prefix is the second word there and the first
    // word otherwise.
    if (word == "Deleted") w >> word;
    touched.insert(canonical(word));
  }
  EXPECT_EQ(deletions, 0u);
  EXPECT_EQ(touched, changed) << "only the prefixes that changed meanwhile are written";
  EXPECT_NE(sync_line().find(std::to_string(changed.size()) + " installed, 0 removed"),
            std::string::npos)
      << sync_line();
}

// The kernel's connected and static routes reach the RIB as client "kernel"; a link that goes
// down takes its routes out again.  None of them is programmed back into the kernel.
TEST_F(FibInNamespace, KernelRoutesFeedTheRibAndLeaveWithTheirLink) {
  // The address and route commands below name no table, so their routes land in the kernel's main
  // table, 254, which is the one imported.
  ASSERT_NO_FATAL_FAILURE(start_fib({"--import", "254"}));
  const std::string in = "ip -n " + netns_ + " ";
  // The address comes first because the static route's gateway must already be reachable on the
  // link. With nodad it is usable at once, without waiting for duplicate address detection.
  ASSERT_EQ(std::system((in + "addr add 2001:db8:eeee::1/64 dev veth0 nodad && " + in +
                         "-6 route add 2001:db8:eeef::/64 via 2001:db8:eeee::2 dev veth0")
                            .c_str()),
            0);
  auto rib_says = [&](const char* prefix) { return run(cli(std::string("show route ") + prefix)); };
  EXPECT_TRUE(eventually([&] {
    return rib_says("2001:db8:eeee::/64").find("dev 7 owner kernel distance 0") !=
               std::string::npos &&
           rib_says("2001:db8:eeef::/64").find("via 2001:db8:eeee::2 dev 7 owner kernel") !=
               std::string::npos;
  })) << rib_says("2001:db8:eeee::/64") << rib_says("2001:db8:eeef::/64");
  EXPECT_EQ(kernel_table().count("2001:db8:eeee::/64"), 0u) << "the kernel's own route came back";

  ASSERT_EQ(std::system((in + "link set veth0 down").c_str()), 0);
  EXPECT_TRUE(eventually([&] {
    return rib_says("2001:db8:eeee::/64").find("owner kernel") == std::string::npos &&
           rib_says("2001:db8:eeef::/64").find("owner kernel") == std::string::npos;
  })) << rib_says("2001:db8:eeee::/64");
  // veth0 belongs to the whole suite; left down, it would keep later tests from getting their
  // routes into the kernel.
  ASSERT_EQ(std::system((in + "link set veth0 up").c_str()), 0);
}

// Stopped, it keeps its routes in the kernel unless told to take them along.
TEST_F(FibInNamespace, OnExitKeepsOrFlushesItsRoutes) {
  Model model;
  Layer& mine = model.layers["fib-exit"];
  mine.distance = 1;
  for (int i = 0; i < 20; ++i) {
    mine.routes[canonical("2001:dbf:" + hex(i) + "::/48")] = {{"fe80::e", "", false}};
  }
  ASSERT_NO_FATAL_FAILURE(load("fib-exit", mine));
  auto ours_in_kernel = [] {
    size_t n = 0;
    // Counts this test's prefixes alone, as routes of earlier tests may still be in the RIB and so
    // in the kernel.
    for (const auto& [prefix, hops] : kernel_table()) n += prefix.rfind("2001:dbf:", 0) == 0;
    return n;
  };
  ASSERT_NO_FATAL_FAILURE(start_fib());
  ASSERT_TRUE(eventually([&] { return ours_in_kernel() == 20; }));
  stop_fib(SIGTERM);
  EXPECT_EQ(ours_in_kernel(), 20u) << "keep is the default";
  ASSERT_NO_FATAL_FAILURE(start_fib({"--on-exit", "flush"}));
  // The restart finds its kept routes as the RIB wants them and writes nothing. The leading space
  // matters: without it "20 installed" would match as well.
  EXPECT_NE(sync_line().find(" 0 installed, 0 removed"), std::string::npos) << sync_line();
  stop_fib(SIGTERM);
  EXPECT_EQ(kernel_table().size(), 0u) << "flush takes every route of ours along";
}

// The sample covers a plain route, a multipath one with its hops out of order, a blackhole, a
// route without a gateway and a host route without a length. It needs no namespace itself but,
// being in this fixture, is skipped where none can be made.
TEST_F(FibInNamespace, ParsingOfTheKernelsListing) {
  const Table t = parse_ip_routes(
      "2001:db8::/32 via fe80::60 dev veth0 metric 20 pref medium\n"
      "2001:db8:63::/48 metric 20 pref medium \\\tnexthop via fe80::64 dev veth0 weight 1 "
      "\\\tnexthop via fe80::63 dev veth0 weight 1 \n"
      "blackhole 2001:db8:66::/48 dev lo metric 20 pref medium\n"
      "2001:db8:67::/64 dev veth0 metric 20 pref medium\n"
      "2001:db8:ffff::1 via fe80::1 dev veth0 metric 20 pref medium\n");
  const Table want = {{"2001:db8::/32", "fe80::60@veth0"},
                      {"2001:db8:63::/48", "fe80::63@veth0,fe80::64@veth0"},
                      {"2001:db8:66::/48", "blackhole"},
                      {"2001:db8:67::/64", "-@veth0"},
                      {"2001:db8:ffff::1/128", "fe80::1@veth0"}};
  EXPECT_EQ(t, want);
}
#else
// Keeps the suite visible as skipped in builds where MORVA_FIB_PATH is not defined.
TEST(FibInNamespace, NeedsMorvaFib) { GTEST_SKIP() << "this build has no morva-fib (libmnl)"; }
#endif

}  // namespace
}  // namespace morva::test
