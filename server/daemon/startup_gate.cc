#include "daemon/startup_gate.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "daemon/server_log.h"

namespace morva::server {
namespace {

constexpr mode_t kGateMode = 0660;

}  // namespace

std::string StartupGate::name_for(uint32_t vdc) {
  char name[16];
  std::snprintf(name, sizeof name, "%s-%03u", "/morva-api", vdc);
  return name;
}

bool StartupGate::open(uint32_t vdc) {
  remove();
  name_ = name_for(vdc);
  // The same creation the library makes, so whichever side comes first leaves the same gate:
  // owner and group only, for any other local user could post the gate early or clear it.
  do {
    sem_ = sem_open(name_.c_str(), O_CREAT | O_EXCL, kGateMode, 0);
  } while (sem_ == SEM_FAILED && errno == EINTR);
  if (sem_ != SEM_FAILED) return true;
  do {
    sem_ = sem_open(name_.c_str(), 0);
  } while (sem_ == SEM_FAILED && errno == EINTR);
  if (sem_ != SEM_FAILED) {
    // A gate left open by a server that died would let clients attach before we are ready.
    int taken = close_gate();
    if (taken > 0) morvad_log(API_INIT_SEM_CLEAR, taken);
    return true;
  }
  sem_ = nullptr;
  return false;
}

bool StartupGate::post() {
  return sem_ != nullptr && sem_post(sem_) == 0;
}

int StartupGate::close_gate() {
  if (sem_ == nullptr) return 0;
  int taken = 0;
  while (sem_trywait(sem_) == 0) ++taken;
  return taken;
}

void StartupGate::remove() {
  if (sem_ == nullptr) return;
  int taken = close_gate();
  if (taken > 0) morvad_log(API_INIT_SEM_CLEAR, taken);
  sem_close(sem_);
  sem_unlink(name_.c_str());
  sem_ = nullptr;
}

}  // namespace morva::server
