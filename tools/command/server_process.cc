/*
 * Runs a private morvad as a child process. start() claims a VDC number, makes a runtime
 * directory, exports both through the environment, forks and polls until a connection opens;
 * stop() ends and reaps the child, and leftovers_and_clean() then reports and deletes what
 * remains. A pid_ above zero means a child still to be reaped, and a non-empty rundir_ a directory
 * still to be removed. The destructor goes by these two, so it also clears up after a start() that
 * timed out.
 */
#include "command/server_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <morva/transport.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace morva::tool {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Where glibc keeps the semaphore that start() opens as "/morva-api-NNN"; the two name formats
// must change together.
std::string semaphore_file(uint32_t vdc) {
  char name[64];
  std::snprintf(name, sizeof name, "/dev/shm/sem.morva-api-%03u", vdc);
  return name;
}

std::string self_dir() {
  char buf[4096];
  // readlink() adds no terminator, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  std::string path(buf);
  return path.substr(0, path.rfind('/'));
}

// Appends paths relative to the first directory: the file a/b under it is listed as "a/b". An
// empty subdirectory adds nothing.
void list_files(const std::string& dir, const std::string& shown, std::vector<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    // lstat() does not follow links, so a link to a directory counts as a file and the walk stays
    // inside the tree. remove_tree() relies on the same test to unlink the link and not its
    // target.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      list_files(path, shown + name + "/", out);
    } else {
      out->push_back(shown + name);
    }
  }
  closedir(d);
}

void remove_tree(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir + "/" + name;
      struct stat st {};
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        remove_tree(path);
      } else {
        unlink(path.c_str());
      }
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

}  // namespace

// The first executable candidate wins. The bare fallback name has no slash, which makes execvp()
// in start() search PATH.
std::string find_server_binary() {
  std::string here = self_dir();
  for (const std::string& candidate :
       {here + "/morvad", here + "/../server/morvad", here + "/../sbin/morvad"}) {
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "morvad";  // from PATH
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) stop();
  if (!rundir_.empty()) leftovers_and_clean();
}

bool ServerProcess::start(const std::string& binary, const std::string& config,
                          std::string* error) {
  // A VDC claimed by creating its start-up semaphore exclusively, closed, as the server would
  // find a gate it opens; no other demo, test or server can then share the VDC.
  for (uint32_t n = 0; n < 900 && !vdc_; ++n) {
    // Stays within 100 to 999. As 7 and 900 share no factor, the 900 tries visit each number once:
    // pid 1234 tries 434, then 441.
    uint32_t candidate = 100 + (uint32_t(getpid()) + n * 7) % 900;
    char name[32];
    std::snprintf(name, sizeof name, "/morva-api-%03u", candidate);
    sem_t* sem = sem_open(name, O_CREAT | O_EXCL, 0600, 0);
    if (sem == SEM_FAILED) continue;
    // Closing drops only this handle; the name stays and keeps the VDC claimed.
    sem_close(sem);
    vdc_ = candidate;
  }
  if (!vdc_) {
    *error = "no free VDC number";
    return false;
  }
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/morva-demo.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) {
    *error = std::string("cannot make a runtime directory: ") + std::strerror(errno);
    return false;
  }
  rundir_ = buf.data();
  log_ = rundir_ + "/morvad.log";
  // Set before fork() so that the child inherits them and mts_open() below looks in the same VDC.
  setenv("MORVA_VDC", std::to_string(vdc_).c_str(), 1);
  setenv("MORVA_RUNDIR", rundir_.c_str(), 1);

  std::string vdc_text = std::to_string(vdc_);
  std::vector<std::string> args{binary, "--vdc", vdc_text, "--rundir", rundir_};
  if (!config.empty()) {
    std::string path = rundir_ + "/morvad.conf";
    std::ofstream(path) << config;
    args.push_back("--config");
    args.push_back(path);
  }
  // These pointers refer into args, which must not change until the exec.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    // The copies made by dup2() do not inherit close-on-exec, so only descriptors 1 and 2 reach
    // the server.
    int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execvp(binary.c_str(), argv.data());
    // Standard error is the log by now, so the parent's log_tail() picks this line up. _exit()
    // skips the exit handlers and stdio buffers copied from the parent.
    std::fprintf(stderr, "cannot run %s: %s\n", binary.c_str(), std::strerror(errno));
    _exit(127);
  }
  // Ready when it accepts a connection; a server that dies or hangs on the way is reported.
  mts_address server{MTS_RIB_NODE, MTS_RIB_SAP};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Already reaped, so stop() must not signal this number again.
      pid_ = -1;
      *error = "morvad exited during start-up: " + log_tail();
      return false;
    }
    uint32_t handle;
    if (mts_open(&server, &handle) == 0) {
      mts_close(handle);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *error = "morvad did not start listening within 15 s";
  return false;
}

// True only for a normal exit with status 0; a server that had to be killed gives false, as does a
// call with no child.
bool ServerProcess::stop() {
  if (pid_ <= 0) return false;
  kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ServerProcess::log_tail() const {
  std::ifstream in(log_);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last.empty() ? "(no output)" : last;
}

std::string ServerProcess::leftovers_and_clean() {
  std::vector<std::string> files;
  list_files(rundir_, "", &files);
  std::string found;
  for (const std::string& f : files) {
    if (f == "morvad.log" || f == "morvad.conf") continue;  // ours, not the server's
    found += (found.empty() ? "" : ", ") + f;
  }
  // start() created this file itself, so it counts as left behind unless it has been removed
  // since.
  if (vdc_ && exists(semaphore_file(vdc_))) {
    found += (found.empty() ? "" : ", ") + semaphore_file(vdc_);
    unlink(semaphore_file(vdc_).c_str());
  }
  remove_tree(rundir_);
  rundir_.clear();
  return found;
}

}  // namespace morva::tool
