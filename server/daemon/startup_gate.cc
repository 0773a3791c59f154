#include "daemon/startup_gate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon/server_log.h"
#include "platform/sys/file_trust.h"

namespace morva::server {
namespace {

constexpr mode_t kGateMode = 0660;

// The group's members wait at the gate and post it again, so they need it writable.  Without the
// group (not one of this user's) the gate stays the owner's.
std::string gate_file(const std::string& name) {
  char path[platform::kSemFileMax];
  platform::semaphore_file(name.c_str(), path);
  return path;
}

void give_to_group(const std::string& path, gid_t group) {
  if (group == gid_t(-1) || chown(path.c_str(), uid_t(-1), group) != 0) return;
  if (chmod(path.c_str(), kGateMode) != 0) return;
}

}  // namespace

std::string StartupGate::name_for(uint32_t vdc) {
  char name[16];
  std::snprintf(name, sizeof name, "%s-%03u", "/morva-api", vdc);
  return name;
}

bool StartupGate::create(gid_t group) {
  do {
    sem_ = sem_open(name_.c_str(), O_CREAT | O_EXCL, kGateMode, 0);
  } while (sem_ == SEM_FAILED && errno == EINTR);
  if (sem_ == SEM_FAILED) {
    sem_ = nullptr;
    return false;
  }
  give_to_group(gate_file(name_), group);
  return true;
}

bool StartupGate::adoptable(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  const char* why = nullptr;
  char owner[64];
  if (!S_ISREG(st.st_mode)) {
    why = "not a semaphore";
  } else if (st.st_uid != geteuid()) {
    std::snprintf(owner, sizeof owner, "owned by uid %u, not by this server's user",
                  unsigned(st.st_uid));
    why = owner;
  } else if (st.st_mode & S_IWOTH) {
    why = "writable by others";
  }
  if (why == nullptr) return true;
  char text[160];
  std::snprintf(text, sizeof text, "%s; replaced", why);
  morvad_log(MORE_INFO_ERROR, path.c_str(), text);
  return false;
}

bool StartupGate::open(uint32_t vdc, gid_t group) {
  remove();
  name_ = name_for(vdc);
  // The same creation the library makes, so whichever side comes first leaves the same gate:
  // owner and group only, for any other local user could post the gate early or clear it.
  if (create(group)) return true;
  if (errno != EEXIST) return false;
  const std::string path = gate_file(name_);
  if (!adoptable(path)) {
    replaced_ = sem_open(name_.c_str(), 0);
    if (replaced_ == SEM_FAILED) replaced_ = nullptr;
    if (sem_unlink(name_.c_str()) != 0 && errno != ENOENT) {
      const int error = errno;
      char text[320];
      std::snprintf(text, sizeof text, "%s cannot be replaced: %s", path.c_str(),
                    std::strerror(error));
      morvad_log(STARTUP_FAILURE, text);
      errno = error;
      return false;
    }
    return create(group);
  }
  do {
    sem_ = sem_open(name_.c_str(), 0);
  } while (sem_ == SEM_FAILED && errno == EINTR);
  if (sem_ != SEM_FAILED) {
    // A gate left open by a server that died would let clients attach before we are ready.
    int taken = close_gate();
    if (taken > 0) morvad_log(API_INIT_SEM_CLEAR, taken);
    give_to_group(path, group);
    return true;
  }
  sem_ = nullptr;
  return false;
}

bool StartupGate::post() {
  if (replaced_ != nullptr) {
    (void)sem_post(replaced_);
    sem_close(replaced_);
    replaced_ = nullptr;
  }
  return sem_ != nullptr && sem_post(sem_) == 0;
}

int StartupGate::close_gate() {
  if (sem_ == nullptr) return 0;
  int taken = 0;
  while (sem_trywait(sem_) == 0) ++taken;
  return taken;
}

void StartupGate::remove() {
  if (replaced_ != nullptr) sem_close(replaced_);
  replaced_ = nullptr;
  if (sem_ == nullptr) return;
  int taken = close_gate();
  if (taken > 0) morvad_log(API_INIT_SEM_CLEAR, taken);
  sem_close(sem_);
  sem_unlink(name_.c_str());
  sem_ = nullptr;
}

}  // namespace morva::server
