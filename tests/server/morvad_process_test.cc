// morvad as a real program: started in a private VDC and runtime directory, it opens the gate,
// registers clients of this process, honours deregistration only from the registering process,
// refuses a second server of its VDC, and on SIGTERM or SIGINT goes leaving nothing behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/shm/shm.h"
#include "platform/sys/settings.h"
#include "platform/testing/platform_test.h"
#include "server/claimed_vdc_fixture.h"
#include "server/request_builder.h"
#include "server/rib_client.h"
#include "support/morvad_child.h"
#include "support/runtime_sandbox.h"
#include "support/vdc_claim.h"

extern char** environ;

namespace morva::server {
namespace {

using test::eventually;
using test::RibConnection;

pid_t spawn_morvad(const std::vector<std::string>& args) {
  return morva::test::spawn_program(morva::test::morvad_path(), args);
}

int exit_status(pid_t pid) {
  return morva::test::wait_exit(pid);
}

class MorvadProcessTest : public ClaimedVdcTest {
 protected:
  void SetUp() override {
    ClaimedVdcTest::SetUp();
    if (HasFatalFailure()) return;
    char dir[] = "/tmp/morvad-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    base_ = dir;
    rundir_ = base_ + "/run";
    trace_ = base_ + "/trace";
    platform::set_vdc_number(vdc_);
    platform::set_runtime_base(rundir_);
  }
  void TearDown() override {
    if (pib_ != nullptr) sm_close(pib_);
    morva::test::remove_derived_segment_base();
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
    ClaimedVdcTest::TearDown();
  }

  std::vector<std::string> options() const {
    return {"--vdc", std::to_string(vdc_), "--rundir", rundir_, "--trace", trace_};
  }

  // Starts morvad and waits for its gate to open.
  void start() {
    ASSERT_TRUE(server_.start(vdc_, rundir_, {"--trace", trace_})) << "the gate never opened";
    EXPECT_EQ(morva::test::gate_value(vdc_), 1);
  }

  const morva_pib* pib(const std::string& name) {
    if (pib_ == nullptr && MORVA_SM_FAILED(sm_open(MORVA_SHM_PIB_NAME, &pib_, 0, 1, 17))) {
      pib_ = nullptr;
      return nullptr;
    }
    auto* root = static_cast<const morva_pib_root*>(morva_shm_base(pib_));
    return test::find_pib(root->first_pib, name);
  }

  size_t trace_lines() const {
    std::ifstream in(trace_);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // Sends, then waits until morvad has traced the message: it serves one request at a time, so
  // everything sent before it has been handled once a later message shows in the trace.
  void send_and_settle(RibConnection& c, const test::Message& m) {
    const size_t before = trace_lines();
    ASSERT_EQ(c.send(m), 0);
    ASSERT_EQ(c.send(test::deregistration("no-such-client")), 0);
    ASSERT_TRUE(eventually([&] { return trace_lines() >= before + 2; }));
  }

  void expect_nothing_left() {
    EXPECT_FALSE(morva::test::gate_exists(vdc_)) << "the start-up semaphore is still there";
    EXPECT_FALSE(std::filesystem::exists(rundir_ + "/vdc-" + std::to_string(vdc_)))
        << "the VDC's runtime directory is still there";
  }

  std::string base_, rundir_, trace_;
  morva::test::MorvadChild server_;
  pid_t other_pid_ = -1;
  morva_shm_handle pib_ = nullptr;
};

TEST_F(MorvadProcessTest, HelpExplainsTheOptions) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string path = morva::test::morvad_path();
  char arg1[] = "--help";
  char* argv[] = {path.data(), arg1, nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string help;
  char chunk[512];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) help.append(chunk, size_t(n));
  close(out[0]);
  EXPECT_EQ(exit_status(pid), 0);
  for (const char* option : {"--vdc", "--rundir", "--trace"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

TEST_F(MorvadProcessTest, ServesRegistrationAndStopsCleanlyOnSigterm) {
  start();
  {
    RibConnection c;
    ASSERT_TRUE(c.is_open());
    send_and_settle(c, test::registration({"ospf", "bgp"}));
    const morva_pib* ospf = pib("ospf");
    ASSERT_NE(ospf, nullptr);
    EXPECT_EQ(morva_pib_sender_epid(ospf), ksink_get_epid(getpid()));
    EXPECT_EQ(ospf->client_index, 1);
    ASSERT_NE(pib("bgp"), nullptr);
    EXPECT_EQ(pib("bgp")->client_index, 2);

    // Another process may not deregister this process's client.
    pid_t other = fork();
    if (other == 0) {
      RibConnection theirs;
      _exit(theirs.is_open() && theirs.send(test::deregistration("ospf")) == 0 ? 0 : 1);
    }
    ASSERT_GT(other, 0);
    other_pid_ = other;
    ASSERT_EQ(exit_status(other), 0);
    ASSERT_TRUE(eventually([&] { return trace_lines() >= 3; }));
    send_and_settle(c, test::aged_interval(900));
    EXPECT_NE(pib("ospf"), nullptr);

    send_and_settle(c, test::deregistration("ospf"));
    EXPECT_EQ(pib("ospf"), nullptr);
    EXPECT_NE(pib("bgp"), nullptr);
  }
  EXPECT_EQ(server_.stop(SIGTERM), 0);
  expect_nothing_left();
  // One line per request: two per settled send and the other process's deregistration, which
  // names the process the socket's credentials proved.
  std::ifstream in(trace_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_NE(lines[2].find("sender=" + std::to_string(other_pid_) + "/"), std::string::npos)
      << lines[2];
  EXPECT_NE(lines[2].find("minor=2(deregister)"), std::string::npos) << lines[2];
}

TEST_F(MorvadProcessTest, ASecondServerOfTheVdcIsRefusedAndSigintStopsTheFirst) {
  start();
  RibConnection c;
  send_and_settle(c, test::registration({"isis"}));
  ASSERT_NE(pib("isis"), nullptr);

  pid_t second = spawn_morvad(options());
  ASSERT_GT(second, 0);
  EXPECT_EQ(exit_status(second), 1);
  // The first still serves, with its RIB and its gate as they were.
  EXPECT_EQ(morva::test::gate_value(vdc_), 1);
  send_and_settle(c, test::registration({"rip"}));
  EXPECT_NE(pib("isis"), nullptr);
  EXPECT_NE(pib("rip"), nullptr);

  EXPECT_EQ(server_.stop(SIGINT), 0);
  expect_nothing_left();
}

TEST_F(MorvadProcessTest, AClientOfAProcessThatHasGoneIsTakenOverAndNotBefore) {
  start();
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  pid_t first = fork();
  if (first == 0) {
    close(hold[1]);
    RibConnection theirs;
    if (theirs.send(test::registration({"bgp"})) != 0) _exit(1);
    char byte;
    ssize_t ignored = read(hold[0], &byte, 1);  // stay connected until the parent lets go
    (void)ignored;
    _exit(0);
  }
  ASSERT_GT(first, 0);
  close(hold[0]);
  const uint64_t theirs = ksink_get_epid(first);
  const uint64_t mine = ksink_get_epid(getpid());
  ASSERT_TRUE(eventually([&] { return pib("bgp") != nullptr; }));
  EXPECT_EQ(morva_pib_sender_epid(pib("bgp")), theirs);

  // While the first process is connected the name stays its own.
  RibConnection c;
  send_and_settle(c, test::registration({"bgp"}));
  EXPECT_EQ(morva_pib_sender_epid(pib("bgp")), theirs);

  close(hold[1]);
  ASSERT_EQ(exit_status(first), 0);
  const morva_pib* before = pib("bgp");
  ASSERT_TRUE(eventually([&] {
    send_and_settle(c, test::registration({"bgp"}));
    return morva_pib_sender_epid(pib("bgp")) == mine;
  }));
  EXPECT_EQ(pib("bgp"), before);  // the same PIB, now this process's
}

TEST_F(MorvadProcessTest, BadUsageExitsWithoutCreatingAnything) {
  pid_t pid = spawn_morvad({"--vdc", "many", "--rundir", rundir_});
  ASSERT_GT(pid, 0);
  EXPECT_NE(exit_status(pid), 0);
  EXPECT_FALSE(std::filesystem::exists(rundir_));
}

}  // namespace
}  // namespace morva::server
