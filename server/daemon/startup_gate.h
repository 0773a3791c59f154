// The start-up gate that client processes wait at: the named semaphore "/morva-api-NNN" of the
// server's VDC.  The server opens it (creating it closed when it is missing), posts it once the
// RIB is ready, and at shut-down closes it again and removes its name.
//
// A semaphore the server's user did not make, or that others may write, is never adopted: its
// holder could take the units and hold every client at the gate.  It is replaced by one made
// exclusively, and posted once when the gate opens, so that clients which created it themselves
// before the server came, and wait at it, get through to check the server's files.
#pragma once

#include <semaphore.h>

#include <cstdint>
#include <string>

namespace morva::server {

class StartupGate {
 public:
  StartupGate() = default;
  ~StartupGate() { remove(); }
  StartupGate(const StartupGate&) = delete;
  StartupGate& operator=(const StartupGate&) = delete;

  static std::string name_for(uint32_t vdc);

  // Creates the semaphore exclusively with value 0, or opens the existing one when it is the
  // server's own; gives it to `group` (mode 0660) unless that is platform::kNoGroup.  False with
  // errno (logged when the name is another user's and cannot be replaced).
  bool open(uint32_t vdc, gid_t group = gid_t(-1));
  bool post();
  // Takes every unit the semaphore holds and returns how many there were.
  int close_gate();
  // Closes the gate, then removes the name; nothing when never opened.
  void remove();

  const std::string& name() const { return name_; }

 private:
  bool create(gid_t group);
  // The existing semaphore is this user's own and others may not write it.
  bool adoptable(const std::string& path);

  sem_t* sem_ = nullptr;
  sem_t* replaced_ = nullptr;  // the one found under the name and replaced, posted once
  std::string name_;
};

}  // namespace morva::server
