// The start-up gate that client processes wait at: the named semaphore "/morva-api-NNN" of the
// server's VDC.  The server opens it (creating it closed when it is missing), posts it once the
// RIB is ready, and at shut-down closes it again and removes its name.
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

  // Creates the semaphore exclusively with value 0, or opens the existing one.  False with errno.
  bool open(uint32_t vdc);
  bool post();
  // Takes every unit the semaphore holds and returns how many there were.
  int close_gate();
  // Closes the gate, then removes the name; nothing when never opened.
  void remove();

  const std::string& name() const { return name_; }

 private:
  sem_t* sem_ = nullptr;
  std::string name_;
};

}  // namespace morva::server
