/*
 * Starts a program, polls it with waitpid() and reaps it. A positive pid_ means a child that is
 * still ours to kill and reap, so start() and stop() set it back to -1 once the child is reaped.
 * Without that the destructor could signal a process that has since been given the same number.
 */
#include "support/morvad_child.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "support/vdc_claim.h"

extern char** environ;

namespace morva::test {
namespace {

constexpr auto kPatience = std::chrono::seconds(10);

}  // namespace

std::string morvad_path() {
#ifdef MORVAD_PATH
  return MORVAD_PATH;
#else
  return {};
#endif
}

pid_t spawn_program(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> all = {path};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers lead into the strings of `all`, which must not change or grow until the spawn is
  // done. The null pointer ends the list, as exec requires.
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int wait_exit(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends soon and leaves no zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An exit with 3 gives 3, while an end by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

MorvadChild::~MorvadChild() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool MorvadChild::start(uint32_t vdc, const std::string& rundir,
                        const std::vector<std::string>& extra) {
  const std::string path = morvad_path();
  if (path.empty() || pid_ > 0) return false;
  std::vector<std::string> args = {"--vdc", std::to_string(vdc), "--rundir", rundir};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = spawn_program(path, args);
  if (pid_ <= 0) return false;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  // The child is checked on each turn too, so one that exits early fails the start at once, not
  // after the full ten seconds.
  while (gate_value(vdc) < 1) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {  // it gave up on its own
      pid_ = -1;
      return false;
    }
    if (std::chrono::steady_clock::now() > until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int MorvadChild::stop(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  const int status = wait_exit(pid_);
  pid_ = -1;
  return status;
}

}  // namespace morva::test
