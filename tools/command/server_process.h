// A morvad of our own, as the demo runs it: a child process in a private VDC and runtime
// directory, stopped with SIGTERM and checked for what it left behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace morva::tool {

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Picks a free VDC, makes a private runtime directory, points this process's platform settings
  // at both, starts `binary` there (with `config` as its configuration file when not empty) and
  // waits until it accepts connections.
  bool start(const std::string& binary, const std::string& config, std::string* error);
  // SIGTERM, then a bounded wait (SIGKILL after it).  True when it exited with status 0.
  bool stop();
  // What the server left behind after stop(): files in the runtime directory and the start-up
  // semaphore; empty when nothing.  Then removes the directory.
  std::string leftovers_and_clean();

  uint32_t vdc() const { return vdc_; }
  const std::string& rundir() const { return rundir_; }
  pid_t pid() const { return pid_; }
  std::string log_tail() const;

 private:
  pid_t pid_ = -1;
  uint32_t vdc_ = 0;
  std::string rundir_;
  std::string log_;
};

// The morvad beside this program (build tree or installed bin directory), else from PATH.
std::string find_server_binary();

}  // namespace morva::tool
