// One process cannot take the server from the others: past a connection limit the newcomer is
// told why at once, a descriptor limit does not make the server spin, and a flood of bad
// requests writes a bounded number of log lines.

#include <gtest/gtest.h>
#include <morva/morva.h>
#include <morva/records.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apply/apply_handler.h"
#include "platform/transport/mts.h"
#include "security/security_fixture.h"
#include "server/in_process_server.h"
#include "support/forked_child.h"

namespace morva::test {
namespace {

class FairShareTest : public RuntimeSandboxTest {
 protected:
  void SetUp() override {
    RuntimeSandboxTest::SetUp();
    routes_ = base_ + "/routes.txt";
    std::ofstream(routes_) << "2001:db8:1::/48 via fe80::1 dev 2\n";
  }
  // A process holding `count` connections to the server until told to go ('q').
  static int hold_connections(int count, int in, int out) {
    std::vector<uint32_t> handles;
    for (int i = 0; i < count; ++i) handles.push_back(open_rib_handle());
    say(out, 'h');
    hear(in, 20000);
    for (uint32_t h : handles) mts_close(h);
    return 0;
  }
  std::string routes_;
  MorvadChild morvad_;
};

TEST_F(FairShareTest, AProcessPastItsConnectionsIsToldWhyAtOnceAndOthersAreServed) {
  ASSERT_TRUE(morvad_.start(vdc_, rundir_));
  ForkedChild greedy([](int, int out) {
    platform_test::set_system_log(false);
    if (!morva_api_init()) return 1;
    std::vector<uint32_t> held;
    for (int i = 0; i < 64; ++i) held.push_back(open_rib_handle());
    // The server takes them in order; once a request on the last one is answered, all are in.
    morva_reg_info info{};
    info.name = "greedy";
    info.mts_handle = held.back();
    if (morva_register(&info) == nullptr) return 2;
    info.name = "greedy-65";
    info.mts_handle = open_rib_handle();
    errno = 0;
    const bool refused = morva_register(&info) == nullptr && errno == ECONNREFUSED;
    say(out, refused ? 'y' : 'n');
    const std::string why = morva_last_refusal();
    say(out, why == "process " + std::to_string(getpid()) + " holds its most connections (64)"
                 ? 'w'
                 : '-');
    return 0;
  });
  EXPECT_EQ(greedy.hear_within(10000), 'y') << "registration on the 65th connection";
  EXPECT_EQ(greedy.hear_within(1000), 'w') << "the reason the server gave";
  // Another process still gets its share while the greedy one holds its connections.
  const RunResult loaded = run_program(cli({"load", "--client", "modest", routes_}));
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(morvad_.stop(SIGTERM), 0);
}

TEST_F(FairShareTest, TheCliShowsWhyTheServerRefusedIt) {
  ASSERT_TRUE(morvad_.start(vdc_, rundir_, {"--max-connections", "4"}));
  ForkedChild holder([](int in, int out) { return hold_connections(4, in, out); });
  ASSERT_EQ(holder.hear_within(5000), 'h');
  const RunResult refused = run_program(cli({"load", "--client", "late", routes_}));
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("refused client \"late\": the server holds its most connections (4)"),
            std::string::npos)
      << refused.err;
  holder.tell('q');
  EXPECT_EQ(holder.exit_status(5000), 0);
  EXPECT_EQ(morvad_.stop(SIGTERM), 0);
}

uint64_t cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  uint64_t user = 0, system = 0;
  fields >> user >> system;
  return user + system;
}

// At its descriptor limit the server leaves the newcomers in the listener's backlog and rests
// instead of failing accept() in a loop; once descriptors are free it serves them.
TEST_F(FairShareTest, OutOfDescriptorsTheServerRestsAndRecovers) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit";
  const pid_t pid = spawn_program("/usr/bin/prlimit",
                                  {"--nofile=128:128", morvad_path(), "--vdc", std::to_string(vdc_),
                                   "--rundir", rundir_});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return gate_value(vdc_) == 1; }));
  std::vector<std::unique_ptr<ForkedChild>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(
        std::make_unique<ForkedChild>([](int in, int out) { return hold_connections(50, in, out); }));
    ASSERT_EQ(holders.back()->hear_within(5000), 'h');
  }
  // Not a speed goal: a server that retries accept() at once burns the whole second.
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  const uint64_t before = cpu_ticks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t used = cpu_ticks(pid) - before;
  EXPECT_LT(used, uint64_t(ticks_per_second) / 4) << "the server spins at its descriptor limit";

  for (auto& h : holders) h->tell('q');
  for (auto& h : holders) EXPECT_EQ(h->exit_status(5000), 0);
  const RunResult loaded = run_program(cli({"load", "--client", "after", routes_}));
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

// One message of 30,000 modifications of routes the client does not have: every one is refused,
// but the log gets only the client's share of lines and one summary of the rest.
class LogFloodTest : public server::InProcessServerTest {
 protected:
  LogFloodTest() : InProcessServerTest("/tmp/morva-flood-XXXXXX", 1) {
    handler_ = std::make_unique<apply::ApplyHandler>(apply::ApplyConfig{});
  }
};

TEST_F(LogFloodTest, AFloodOfRefusedModificationsWritesABoundedNumberOfLines) {
  server::test::RibConnection c;
  ASSERT_TRUE(c.is_open());
  send_and_settle(c, server::test::registration({"flooder"}));
  const morva_pib* flooder = pib("flooder");
  ASSERT_NE(flooder, nullptr);
  constexpr uint32_t kRecords = 30000;
  server::test::Message m = server::test::batch(MORVA_REQ_MODIFY_ROUTES, kRecords, 32);
  m.put<uint32_t>(20, morva_ptr_link(flooder));
  for (uint32_t i = 0; i < kRecords; ++i) {
    morva_route_mod_rec rec{};
    rec.table_id = 0x80000001u;
    rec.prefix[0] = 0x20;
    rec.prefix[1] = 0x01;
    rec.prefix[2] = uint8_t(i >> 8);
    rec.prefix[3] = uint8_t(i);
    rec.prefix_len = 32;
    rec.field = MORVA_MOD_METRIC;
    rec.value = 7;
    m.put(48 + size_t(i) * 32, rec);
  }
  platform_test::clear_log_lines();
  send_and_settle(c, m);
  const size_t lines = platform_test::message_line_count();
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 12u) << "lines written for one client's refused records";
  // The rest is summed up once the server next looks, within about a second.
  ASSERT_TRUE(server::test::eventually([&] {
    for (const auto& line : platform_test::log_lines()) {
      if (line.text.find("Requests of process " + std::to_string(getpid()) + ": ") !=
              std::string::npos &&
          line.text.find("more log lines suppressed") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
}

}  // namespace
}  // namespace morva::test
