// One morvad for a whole test program: a VDC and runtime directory of its own, the server
// started in them as a child process and the library attached to it; taken down again with
// SIGTERM, which the server must survive with a clean exit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/morvad_child.h"

namespace morva::test {

// Polls `done` every two milliseconds for up to `seconds`; whether it came true.
bool eventually(const std::function<bool()>& done, int seconds = 10);

// A new transport handle towards the RIB server, or MTS_NO_HANDLE.
uint32_t open_rib_handle();

class MorvadSuite {
 public:
  // Claims a VDC, makes the runtime directory from `dir_template` (mkdtemp form) and points
  // the platform at both.  Fails the running test on any step.
  void prepare(const char* dir_template);
  // Starts morvad with the extra options and attaches the library.
  void start(const std::vector<std::string>& extra);
  // Detaches the library, stops the server and removes what prepare() made.
  void finish();

  uint32_t vdc() const { return vdc_; }
  pid_t server_pid() const { return server_.pid(); }
  const std::string& base() const { return base_; }

 private:
  uint32_t vdc_ = 0;
  std::string base_;
  MorvadChild server_;
};

}  // namespace morva::test
