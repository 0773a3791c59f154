#include "daemon/privileges.h"

#include <grp.h>
#include <pwd.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "daemon/startup_gate.h"
#include "platform/sys/file_trust.h"
#include "platform/sys/settings.h"

namespace morva::server {
namespace {

std::string failed(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// The base as root finds it: made when missing, and then given to the user.  Only a base made
// here is given away: one that exists already may be a system directory (--rundir /run) or
// another user's, and the server's own checks refuse it later with the reason.
bool hand_over_base(const ServeAs& as, std::string* error) {
  const std::string base = platform::runtime_base();
  if (mkdir(base.c_str(), 0700) != 0) {
    if (errno == EEXIST) return true;
    *error = failed(("cannot make " + base).c_str(), errno);
    return false;
  }
  if (lchown(base.c_str(), as.uid, as.gid) != 0) {
    *error = failed(("cannot give " + base + " to the user").c_str(), errno);
    return false;
  }
  return true;
}

// A gate an earlier root server left would be root's, which the user can neither adopt nor, in
// the sticky /dev/shm, remove.  Only root's is removed: another user's gate is that user's
// server's, and the server's own checks refuse it later with the reason.
void clear_root_gate(uint32_t vdc) {
  const std::string name = StartupGate::name_for(vdc);
  char path[platform::kSemFileMax];
  if (!platform::semaphore_file(name.c_str(), path)) return;
  struct stat st {};
  if (lstat(path, &st) == 0 && st.st_uid == 0) sem_unlink(name.c_str());
}

}  // namespace

bool resolve_user(const std::string& user, gid_t group, ServeAs* as, std::string* error) {
  char* end = nullptr;
  const unsigned long number = std::strtoul(user.c_str(), &end, 10);
  const bool numeric = !user.empty() && *end == '\0';
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (numeric) {
    getpwuid_r(uid_t(number), &entry, buffer.data(), buffer.size(), &found);
  } else {
    getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
  }
  if (found != nullptr) {
    *as = {found->pw_uid, found->pw_gid};
  } else if (numeric && number != 0) {
    *as = {uid_t(number), group != platform::kNoGroup ? group : gid_t(number)};
  } else {
    *error = "no user \"" + user + "\"";
    return false;
  }
  if (as->uid == 0) {
    *error = "--user must name a user other than root";
    return false;
  }
  return true;
}

bool become_user(const ServeAs& as, gid_t group, uint32_t vdc, std::string* error) {
  if (geteuid() != 0) {
    *error = "--user needs morvad to start as root";
    return false;
  }
  if (!hand_over_base(as, error)) return false;
  clear_root_gate(vdc);
  std::vector<gid_t> groups = {as.gid};
  if (group != platform::kNoGroup && group != as.gid) groups.push_back(group);
  if (setgroups(groups.size(), groups.data()) != 0) {
    *error = failed("setgroups", errno);
    return false;
  }
  if (setresgid(as.gid, as.gid, as.gid) != 0) {
    *error = failed("setresgid", errno);
    return false;
  }
  if (setresuid(as.uid, as.uid, as.uid) != 0) {
    *error = failed("setresuid", errno);
    return false;
  }
  // With all three ids changed root is gone for good; prove it rather than trust it.
  if (setuid(0) == 0) {
    *error = "root could be taken back";
    return false;
  }
  return true;
}

}  // namespace morva::server
