// Nothing of the RIB's runtime files is adopted on trust: the server refuses directories that are
// not its user's or that others may write, replaces a start-up semaphore another user made, and
// clients refuse a semaphore, directory or segment that is not the server user's.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <morva/morva.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "core/lib_priv.h"
#include "daemon/server.h"
#include "platform/shm/segment_settings.h"
#include "platform/sys/file_trust.h"
#include "security/security_fixture.h"
#include "support/forked_child.h"

namespace morva::test {
namespace {

using server::Server;
using server::ServerConfig;

class RuntimeTrustTest : public RuntimeSandboxTest {
 protected:
  ServerConfig config() const {
    ServerConfig c;
    c.vdc = vdc_;
    c.rundir = rundir_;
    return c;
  }
};

struct DirectoryCase {
  const char* what;
  std::function<void(const std::string& rundir, const std::string& vdc_dir)> prepare;
  const char* refused;  // the directory named by the refusal, relative to the sandbox
  const char* reason;
};

class RefusedDirectoryTest : public RuntimeTrustTest,
                             public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(RefusedDirectoryTest, TheServerRefusesToStartAndSaysWhy) {
  const DirectoryCase& c = GetParam();
  c.prepare(rundir_, vdc_dir_);
  Server server;
  EXPECT_FALSE(server.start(config()));
  const std::string path = std::string(c.refused) == "/run/vdc" ? vdc_dir_ : base_ + c.refused;
  EXPECT_TRUE(log_has("Startup failure: runtime directory " + path + ": " + c.reason))
      << log_text();
  EXPECT_FALSE(std::filesystem::exists(vdc_dir_ + "/mts-fe000000-257")) << "it listened anyway";
  server.shutdown();
}

void make(const std::string& path, mode_t mode) {
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Directories, RefusedDirectoryTest,
    ::testing::Values(
        DirectoryCase{"made in advance by another user",
                      [](const std::string& run, const std::string&) {
                        make(run, 0700);
                        ASSERT_EQ(chown(run.c_str(), kOtherUid, kOtherGid), 0);
                      },
                      "/run", "owned by uid 65534, not by this server's user (uid 0)"},
        DirectoryCase{"writable by others",
                      [](const std::string& run, const std::string&) { make(run, 0777); }, "/run",
                      "writable by others"},
        DirectoryCase{"the VDC's directory writable by its group",
                      [](const std::string& run, const std::string& vdc) {
                        make(run, 0700);
                        make(vdc, 0770);
                      },
                      "/run/vdc", "writable by its group"},
        DirectoryCase{"a symbolic link to another user's directory",
                      [](const std::string& run, const std::string&) {
                        const std::string theirs = run + "-theirs";
                        make(theirs, 0700);
                        ASSERT_EQ(chown(theirs.c_str(), kOtherUid, kOtherGid), 0);
                        ASSERT_EQ(symlink(theirs.c_str(), run.c_str()), 0);
                      },
                      "/run", "not a directory"}),
    [](const ::testing::TestParamInfo<DirectoryCase>& param) {
      std::string name;
      for (const char* c = param.param.what; *c; ++c) name += std::isalnum(*c) ? *c : '_';
      return name;
    });

// A base made in advance in a directory anybody can write (the non-root default under /tmp) is
// no proof of the server's user; one given to that user where only root writes (/run) is.
TEST_F(RuntimeTrustTest, AClientTrustsAnotherUsersBaseOnlyWhereOnlyRootCouldHaveMadeIt) {
  const std::string shared = base_ + "/shared";
  make(shared, 01777);
  const std::string planted = shared + "/morva-1000";
  make(planted, 0700);
  ASSERT_EQ(chown(planted.c_str(), kOtherUid, kOtherGid), 0);
  platform::set_runtime_base(planted);
  errno = 0;
  EXPECT_EQ(platform::runtime_dir(), "");
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(std::string(platform::last_refusal()).find(planted + ": owned by uid 65534"),
            std::string::npos)
      << platform::last_refusal();

  make(rundir_, 0750);
  ASSERT_EQ(chown(rundir_.c_str(), kOtherUid, kOtherGid), 0);
  make(vdc_dir_, 0750);
  ASSERT_EQ(chown(vdc_dir_.c_str(), kOtherUid, kOtherGid), 0);
  platform::set_runtime_base(rundir_);
  EXPECT_EQ(platform::runtime_dir(), vdc_dir_) << platform::last_refusal();
  EXPECT_EQ(platform::server_uid(), kOtherUid);
  platform::set_server_uid(geteuid());
}

// A process of another user that made the gate before the server came must not be able to hold
// the server's clients: it keeps its own semaphore, the server's gate is a new one.
TEST_F(RuntimeTrustTest, TheServerReplacesAGateAnotherUserMadeAndItsMakerCannotCloseIt) {
  ASSERT_TRUE(can_switch_users());
  sem_unlink(gate_name(vdc_).c_str());
  const std::string name = gate_name(vdc_);
  ForkedChild intruder([&](int in, int out) {
    if (setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
        setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
      return 1;
    }
    const mode_t saved = umask(0);
    sem_t* sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0666, 0);
    umask(saved);
    if (sem == SEM_FAILED) return 2;
    say(out, 'c');
    if (hear(in, 5000) != 'g') return 3;
    // Takes every unit the gate it holds gets, as the server's post would have given it.
    int taken = 0;
    for (int i = 0; i < 100; ++i, usleep(2000)) {
      while (sem_trywait(sem) == 0) ++taken;
    }
    say(out, char('0' + std::min(taken, 9)));
    return 0;
  });
  ASSERT_EQ(intruder.hear_within(5000), 'c');
  struct stat before {};
  ASSERT_EQ(stat(gate_file().c_str(), &before), 0);
  ASSERT_EQ(before.st_uid, kOtherUid);

  Server server;
  ASSERT_TRUE(server.start(config())) << log_text();
  intruder.tell('g');
  const char taken = intruder.hear_within(5000);
  EXPECT_EQ(taken, '1') << "the server posts the replaced semaphore once, for clients that wait "
                           "at one they made";
  EXPECT_EQ(gate_value(vdc_), 1) << "the intruder took the server's gate";
  struct stat after {};
  ASSERT_EQ(stat(gate_file().c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, geteuid());
  EXPECT_EQ(after.st_mode & 0007, 0u);
  EXPECT_TRUE(log_has(gate_file() + ": owned by uid 65534, not by this server's user; replaced"))
      << log_text();
  server.shutdown();
}

class LibraryTrustTest : public RuntimeTrustTest {
 protected:
  void SetUp() override {
    RuntimeTrustTest::SetUp();
    morva_lib_priv.sem = nullptr;
    morva_lib_priv.sem_name[0] = '\0';
  }
  void TearDown() override {
    if (morva_lib_priv.sem) sem_close(morva_lib_priv.sem);
    morva_lib_priv.sem = nullptr;
    RuntimeTrustTest::TearDown();
  }
};

TEST_F(LibraryTrustTest, AGateOfAnotherUserIsNotWaitedAt) {
  sem_unlink(gate_name(vdc_).c_str());
  sem_t* planted = sem_open(gate_name(vdc_).c_str(), O_CREAT | O_EXCL, 0600, 0);
  ASSERT_NE(planted, SEM_FAILED);
  sem_close(planted);
  ASSERT_EQ(chown(gate_file().c_str(), kOtherUid, kOtherGid), 0);
  EXPECT_EQ(morva_api_sem_open(), 0);
  EXPECT_EQ(morva_lib_priv.sem, nullptr);
  EXPECT_TRUE(log_has("Failed to open client shared memory \"" + gate_file() +
                      "\": owned by uid 65534"))
      << log_text();

  ASSERT_EQ(chown(gate_file().c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(gate_file().c_str(), 0662), 0);
  EXPECT_EQ(morva_api_sem_open(), 0);
  EXPECT_TRUE(log_has("\"" + gate_file() + "\": writable by others")) << log_text();

  ASSERT_EQ(chmod(gate_file().c_str(), 0660), 0);
  EXPECT_EQ(morva_api_sem_open(), 1);
}

// Another user's copy of the main segment put in place of the server's: a client refuses it and
// says which file and why, instead of showing the intruder's routes.
TEST_F(LibraryTrustTest, ASegmentFileOfAnotherUserIsRefused) {
  MorvadChild morvad;
  ASSERT_TRUE(morvad.start(vdc_, rundir_));
  const std::string main_file = platform::segment_dir() + "/shm_rsw_shm_morva";
  ASSERT_TRUE(std::filesystem::exists(main_file));
  const std::string copy = main_file + ".theirs";
  std::filesystem::copy_file(main_file, copy);
  ASSERT_EQ(chown(copy.c_str(), kOtherUid, kOtherGid), 0);
  ASSERT_EQ(rename(copy.c_str(), main_file.c_str()), 0);

  // A fresh process: this one must not reuse a mapping made before the swap.
  ForkedChild client([&](int, int out) {
    platform_test::set_system_log(false);
    const int started = morva_api_init();
    say(out, started ? 'y' : 'n');
    say(out, log_has("Failed to open client shared memory \"" + main_file +
                     "\": owned by uid 65534")
                 ? 'l'
                 : '-');
    return 0;
  });
  EXPECT_EQ(client.hear_within(10000), 'n');
  EXPECT_EQ(client.hear_within(1000), 'l');
  EXPECT_EQ(morvad.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace morva::test
