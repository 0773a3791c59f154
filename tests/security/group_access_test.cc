// Who may use the RIB is said by file modes and one group: the group's members read the RIB and
// send requests, other users are told "permission denied", and morvad itself needs no root.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/shm/segment_settings.h"
#include "security/security_fixture.h"

namespace morva::test {
namespace {

// Runs a real morvad in the sandbox's own VDC and base, then checks file modes with lstat and
// access by running the CLI under other ids. The tests differ in who morvad is: the root test
// process's own user, uid 65534 from the start, or root that switches to 65534. The order is the
// same throughout: start the server and wait until it is ready, look at files or run clients while
// it lives, then stop it and check its exit status. Root and setpriv are needed, so SetUp skips
// the tests without them.
class GroupAccessTest : public RuntimeSandboxTest {
 protected:
  void SetUp() override {
    RuntimeSandboxTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Going on with an empty
    // base_ would write "/routes.txt" as root.
    if (HasFatalFailure()) return;
    if (!can_switch_users() || cli_path().empty()) GTEST_SKIP() << "needs root and setpriv";
    routes_ = base_ + "/routes.txt";
    std::ofstream(routes_) << "2001:db8:1::/48 via fe80::1 dev 2\n";
    // The loads run as uid 65534 read this file, so its mode must not depend on the umask of the
    // test run.
    ASSERT_EQ(chmod(routes_.c_str(), 0644), 0);
  }

  // Gives text such as "2750 gid 4242". The mask 07777 keeps the setgid bit, and lstat reports a
  // symbolic link itself rather than its target.
  static std::string mode_and_group(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return "missing";
    char text[32];
    std::snprintf(text, sizeof text, "%04o gid %u", unsigned(st.st_mode & 07777),
                  unsigned(st.st_gid));
    return text;
  }

  std::string routes_;
  MorvadChild morvad_;
};

TEST_F(GroupAccessTest, TheGroupOwnsEveryRuntimeFileWithTheModesItNeeds) {
  ASSERT_TRUE(morvad_.start(vdc_, rundir_, {"--group", std::to_string(kRibGroup)}));
  const std::string g = " gid " + std::to_string(kRibGroup);
  // 2 is setgid, so on Linux files made inside inherit the group; 5 lets members list and enter
  // but not create or rename; 0 shuts out others.
  EXPECT_EQ(mode_and_group(rundir_), "2750" + g);
  EXPECT_EQ(mode_and_group(vdc_dir_), "2750" + g);
  EXPECT_EQ(mode_and_group(vdc_dir_ + "/mts-fe000000-257"), "0660" + g);
  // sem_open opens a semaphore for reading and writing, so members could not use the gate with
  // 0640.
  EXPECT_EQ(mode_and_group(gate_file()), "0660" + g);
  const std::string segments = platform::segment_dir();
  ASSERT_FALSE(segments.empty());
  // Where segments live in the VDC's directory, that directory was checked above.
  if (segments != vdc_dir_) {
    EXPECT_EQ(mode_and_group(segments), "2750" + g);
    EXPECT_EQ(mode_and_group(platform::segment_base()), "2750" + g);
  }
  for (const char* segment : {"shm_rsw_shm_morva", "shm_rsw_shm_morva-notify",
                              "shm_rsw_shm_morva-pib"}) {
    EXPECT_EQ(mode_and_group(segments + "/" + segment), "0640" + g) << segment;
  }
  // Unlike the three segments above, members may write this one.
  EXPECT_EQ(mode_and_group(segments + "/shm_rsw_shm_morva-lock"), "0660" + g);
  EXPECT_EQ(morvad_.stop(SIGTERM), 0);
}

TEST_F(GroupAccessTest, MembersReadAndSendOthersAreToldPermissionDenied) {
  ASSERT_TRUE(morvad_.start(vdc_, rundir_, {"--group", std::to_string(kRibGroup)}));

  // Uid and primary gid are both 65534 here, so access can come only from the supplementary group
  // 4242.
  const RunResult loaded = run_program(joined(as_other_user(true), cli({"load", "--client",
                                                                         "member", routes_})));
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  const RunResult shown = run_program(joined(as_other_user(true), cli({"show", "route"})));
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("2001:db8:1::/48 via fe80::1 dev 2 owner member"), std::string::npos)
      << shown.out;

  // One command reads and the other sends. The server is running, so the error must not suggest
  // that it is down.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"show", "route"},
        std::vector<std::string>{"load", "--client", "outsider", routes_}}) {
    const RunResult refused = run_program(joined(as_other_user(false), cli(args)));
    EXPECT_EQ(refused.status, 2) << args[0];
    EXPECT_NE(refused.err.find("permission denied"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("is morvad running"), std::string::npos) << refused.err;
  }
  EXPECT_EQ(morvad_.stop(SIGTERM), 0);
}

// As the systemd unit runs it: a user of its own, whose base directory root made for it.
TEST_F(GroupAccessTest, MorvadServesAsAnUnprivilegedUser) {
  // base_ is root's with mode 0755, so uid 65534 could not create this directory itself.
  ASSERT_EQ(mkdir(rundir_.c_str(), 0750), 0);
  ASSERT_EQ(chown(rundir_.c_str(), kOtherUid, kRibGroup), 0);
  // The VDC's claim is this test's (root's) semaphore; the server must find it its own.
  ASSERT_EQ(chown(gate_file().c_str(), kOtherUid, kOtherGid), 0);
  std::vector<std::string> argv = joined(as_other_user(false), {morvad_path(), "--vdc",
                                                               std::to_string(vdc_), "--rundir",
                                                               rundir_, "--group",
                                                               std::to_string(kRibGroup)});
  // setpriv replaces itself with morvad, so this pid is the server's and the SIGTERM below reaches
  // it.
  const pid_t pid = spawn_program(argv[0], {argv.begin() + 1, argv.end()});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return gate_value(vdc_) == 1; })) << "the gate never opened";

  // The client is root and the server is not, so it must accept runtime files owned by another
  // user.
  const RunResult loaded = run_program(cli({"load", "--client", "rootclient", routes_}));
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  const RunResult shown = run_program(cli({"show", "route"}));
  EXPECT_NE(shown.out.find("owner rootclient"), std::string::npos) << shown.out << shown.err;
  struct stat st {};
  ASSERT_EQ(stat((platform::segment_dir() + "/shm_rsw_shm_morva").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUid);

  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_FALSE(std::filesystem::exists(vdc_dir_));
}

// Started as root, it hands the runtime base to its user and serves with nothing of root left.
TEST_F(GroupAccessTest, MorvadStartedAsRootServesAsItsUserWithNoCapability) {
  const std::vector<std::string> options = {"--user", std::to_string(kOtherUid), "--group",
                                            std::to_string(kRibGroup)};
  ASSERT_TRUE(morvad_.start(vdc_, rundir_, options));
  std::ifstream status("/proc/" + std::to_string(morvad_.pid()) + "/status");
  std::string uids, caps;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) uids = line;
    if (line.rfind("CapEff:", 0) == 0) caps = line;
  }
  const std::string other = std::to_string(kOtherUid);
  // The four ids are real, effective, saved and filesystem; a saved uid of 0 would let the process
  // become root again.
  EXPECT_EQ(uids, "Uid:\t" + other + "\t" + other + "\t" + other + "\t" + other);
  EXPECT_EQ(caps, "CapEff:\t0000000000000000");
  EXPECT_EQ(mode_and_group(rundir_), "2750 gid " + std::to_string(kRibGroup));
  struct stat st {};
  ASSERT_EQ(stat(vdc_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUid);

  const RunResult loaded = run_program(cli({"load", "--client", "rootclient", routes_}));
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(morvad_.stop(SIGTERM), 0);
  // Removing this directory needs write access to rundir_, which the server has after the switch
  // only if it owns that base.
  EXPECT_FALSE(std::filesystem::exists(vdc_dir_));
}

}  // namespace
}  // namespace morva::test
