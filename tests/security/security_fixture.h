// What the tests of who may use the RIB share: a VDC and a runtime base of the test's own (in a
// directory only root can write, as /run is), and programs run as another user through setpriv
// with numeric ids, so that no account or group entry is needed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sys/settings.h"
#include "platform/testing/platform_test.h"
#include "support/morvad_child.h"
#include "support/morvad_suite.h"
#include "support/vdc_claim.h"

extern char** environ;

namespace morva::test {

// Another local user and a group of the RIB, as numbers only.
inline constexpr uid_t kOtherUid = 65534;
inline constexpr gid_t kOtherGid = 65534;
inline constexpr gid_t kRibGroup = 4242;

struct RunResult {
  int status = -1;  // exit status, 128 + signal, or -1 when it had to be killed
  std::string out;
  std::string err;
};

inline std::string cli_path() {
#ifdef MORVA_CLI_PATH
  return MORVA_CLI_PATH;
#else
  return {};
#endif
}

// Runs argv with its output captured, killing it after `seconds`.
inline RunResult run_program(const std::vector<std::string>& argv, int seconds = 15) {
  RunResult result;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (std::string& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    return result;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_pipes = 2;
  while (open_pipes > 0 && std::chrono::steady_clock::now() < until) {
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(chunk, size_t(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  result.status = wait_exit(pid);
  return result;
}

// setpriv's options for a process of kOtherUid, in the RIB's group or in none.
inline std::vector<std::string> as_other_user(bool in_rib_group) {
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherUid),
          "--regid=" + std::to_string(kOtherGid),
          in_rib_group ? "--groups=" + std::to_string(kRibGroup) : "--clear-groups", "--"};
}

inline bool can_switch_users() {
  return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
}

class RuntimeSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_test::reset();
    platform_test::set_system_log(false);
    vdc_ = claim_vdc();
    ASSERT_NE(vdc_, 0u);
    char dir[] = "/tmp/morva-security-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    base_ = dir;
    // Like /run: others may look in but not write.
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
    rundir_ = base_ + "/run";
    vdc_dir_ = rundir_ + "/vdc-" + std::to_string(vdc_);
    platform::set_vdc_number(vdc_);
    platform::set_runtime_base(rundir_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
    sem_unlink(gate_name(vdc_).c_str());
    platform_test::reset();
  }

  std::string gate_file() const { return "/dev/shm/sem." + gate_name(vdc_).substr(1); }
  std::vector<std::string> cli(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {cli_path(), "--vdc", std::to_string(vdc_), "--rundir",
                                     rundir_};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  static std::vector<std::string> joined(std::vector<std::string> a,
                                         const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  bool log_has(const std::string& text) const {
    for (const platform_test::log_line& line : platform_test::log_lines()) {
      if (line.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string log_text() const {
    std::string all;
    for (const platform_test::log_line& line : platform_test::log_lines()) all += line.text + "\n";
    return all;
  }

  uint32_t vdc_ = 0;
  std::string base_, rundir_, vdc_dir_;
};

}  // namespace morva::test
