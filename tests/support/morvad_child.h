// morvad as a child process of a test: started for a VDC and runtime directory of the test's
// choosing, waited for until its start-up gate opens, and stopped by a signal with its exit
// status.  Any child still running when the object goes is killed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace morva::test {

// The morvad program of this build; empty when the build has none.
std::string morvad_path();

// Spawns a program with arguments (argv[0] is the path); -1 on failure.
pid_t spawn_program(const std::string& path, const std::vector<std::string>& args);

// The child's exit status within ten seconds (128 + the signal when a signal ended it), or -1
// after killing a child that did not end.
int wait_exit(pid_t pid);

class MorvadChild {
 public:
  MorvadChild() = default;
  ~MorvadChild();
  MorvadChild(const MorvadChild&) = delete;
  MorvadChild& operator=(const MorvadChild&) = delete;

  // Starts `morvad --vdc <vdc> --rundir <rundir>` and any extra options, and waits up to ten
  // seconds for the gate of the VDC to open.  False when it did not start or the gate stayed
  // shut (the child is then killed).
  bool start(uint32_t vdc, const std::string& rundir, const std::vector<std::string>& extra = {});
  // Sends the signal and returns the exit status as wait_exit() does.
  int stop(int signal);
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace morva::test
