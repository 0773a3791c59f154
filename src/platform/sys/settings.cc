#include "platform/sys/settings.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/sys/file_trust.h"

namespace morva::platform {
namespace {

struct Settings {
  std::mutex lock;
  bool have_vdc = false;
  uint32_t vdc = 1;
  bool have_base = false;
  std::string base;
  bool have_group = false;
  std::string group = "morva";
  bool claimed = false;
  gid_t claimed_group = kNoGroup;
};

Settings& settings() {
  static Settings s;
  return s;
}

uint32_t vdc_from_environment() {
  const char* text = std::getenv("MORVA_VDC");
  if (text == nullptr || *text == '\0') return 1;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0' || value > UINT32_MAX) return 1;
  return static_cast<uint32_t>(value);
}

// snprintf rather than std::to_string: the latter drags a libstdc++ table into the shared
// library's exported symbols.
std::string decimal(unsigned long value) {
  char text[24];
  std::snprintf(text, sizeof text, "%lu", value);
  return text;
}

std::string base_from_environment() {
  if (const char* dir = std::getenv("MORVA_RUNDIR"); dir != nullptr && *dir != '\0') return dir;
  if (geteuid() == 0) return "/run/morva";
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
    return std::string(xdg) + "/morva";
  }
  return "/tmp/morva-" + decimal(geteuid());
}

bool make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  return false;
}

bool refused(const std::string& path, const char* what) {
  note_refusal(path.c_str(), what);
  errno = EPERM;
  return false;
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Another user's base directory is the server's only when it was given to that user: it sits in
// a directory that only root or this process's user can write (/run/morva made for the morva
// user), not in one where anybody could have made it in advance (/tmp/morva-1000).
bool given_by_root_or_us(const std::string& path) {
  struct stat parent {};
  if (stat(parent_of(path).c_str(), &parent) != 0) return false;
  return (parent.st_uid == 0 || parent.st_uid == geteuid()) &&
         (parent.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool base_accepted(const std::string& base) {
  struct stat st {};
  if (lstat(base.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return refused(base, "not a directory");
  if (st.st_uid != 0 && st.st_uid != geteuid() && !given_by_root_or_us(base)) {
    char what[96];
    std::snprintf(what, sizeof what, "owned by uid %u in a directory others can write",
                  unsigned(st.st_uid));
    return refused(base, what);
  }
  set_server_uid(st.st_uid);
  if (const char* why = file_refusal(st, Writers::owner)) return refused(base, why);
  return true;
}

bool dir_accepted(const std::string& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return refused(dir, "not a directory");
  if (const char* why = file_refusal(st, Writers::owner)) return refused(dir, why);
  return true;
}

// The group may enter and read; the set-group-id bit gives it the files made inside.  Where that
// bit is forbidden (a sandbox that restricts it), those files keep this process's group, which is
// then the one to give them.
bool give_dir_to_group(const std::string& path, gid_t group, gid_t current) {
  if (group != kNoGroup && current != group && chown(path.c_str(), uid_t(-1), group) != 0) {
    group = kNoGroup;
  }
  if (group == kNoGroup) return chmod(path.c_str(), 0700) == 0;
  return chmod(path.c_str(), 02750) == 0 || chmod(path.c_str(), 0750) == 0;
}

// The server's own directory: its user's, writable by nobody else, then opened to the group.
bool claim_dir(const std::string& path, gid_t group) {
  if (!make_dir(path)) return false;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return refused(path, "not a directory");
  if (st.st_uid != geteuid()) {
    char what[96];
    std::snprintf(what, sizeof what, "owned by uid %u, not by this server's user (uid %u)",
                  unsigned(st.st_uid), unsigned(geteuid()));
    return refused(path, what);
  }
  if (st.st_mode & S_IWOTH) return refused(path, "writable by others");
  if (st.st_mode & S_IWGRP) return refused(path, "writable by its group");
  return give_dir_to_group(path, group, st.st_gid);
}

}  // namespace

uint32_t vdc_number() {
  Settings& s = settings();
  std::lock_guard guard(s.lock);
  if (!s.have_vdc) {
    s.vdc = vdc_from_environment();
    s.have_vdc = true;
  }
  return s.vdc;
}

std::string runtime_base() {
  Settings& s = settings();
  std::lock_guard guard(s.lock);
  if (!s.have_base) {
    s.base = base_from_environment();
    s.have_base = true;
  }
  return s.base;
}

std::string runtime_dir_path() {
  return runtime_base() + "/vdc-" + decimal(vdc_number());
}

std::string runtime_dir() {
  std::string base = runtime_base();
  std::string dir = runtime_dir_path();
  if (!make_dir(base) || !base_accepted(base) || !make_dir(dir) || !dir_accepted(dir)) return {};
  return dir;
}

std::string claim_runtime_dir(gid_t group) {
  std::string base = runtime_base();
  std::string dir = base + "/vdc-" + decimal(vdc_number());
  if (!claim_dir(base, group)) return {};
  set_server_uid(geteuid());
  if (!claim_dir(dir, group)) return {};
  Settings& s = settings();
  std::lock_guard guard(s.lock);
  s.claimed = true;
  s.claimed_group = group;
  return dir;
}

// The group the server's claim gave the runtime directories, or the setting's before a claim.
std::string claim_vdc_dir(const std::string& base) {
  gid_t group = kNoGroup;
  bool claimed = false;
  {
    Settings& s = settings();
    std::lock_guard guard(s.lock);
    claimed = s.claimed;
    group = s.claimed_group;
  }
  if (!claimed) group = runtime_group();
  std::string dir = base + "/vdc-" + decimal(vdc_number());
  if (!claim_dir(base, group) || !claim_dir(dir, group)) return {};
  return dir;
}

// The runtime base is the anchor: accepting it tells whose the server is, and a directory
// elsewhere must then be that user's (or root's, or this process's) too.
std::string accepted_vdc_dir(const std::string& base) {
  if (runtime_dir().empty()) return {};
  std::string dir = base + "/vdc-" + decimal(vdc_number());
  if (!dir_accepted(base) || !dir_accepted(dir)) return {};
  return dir;
}

gid_t runtime_group() {
  std::string name;
  {
    Settings& s = settings();
    std::lock_guard guard(s.lock);
    if (!s.have_group) {
      const char* text = std::getenv("MORVA_GROUP");
      if (text != nullptr && *text != '\0') s.group = text;
      s.have_group = true;
    }
    name = s.group;
  }
  if (name.empty()) return kNoGroup;
  char* end = nullptr;
  const unsigned long number = std::strtoul(name.c_str(), &end, 10);
  if (*end == '\0' && number < kNoGroup) return gid_t(number);
  struct group entry {};
  struct group* found = nullptr;
  char buffer[4096];
  if (getgrnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return kNoGroup;
  }
  return found->gr_gid;
}

void set_runtime_group(const std::string& name_or_number) {
  Settings& s = settings();
  std::lock_guard guard(s.lock);
  s.group = name_or_number;
  s.have_group = true;
}

void set_vdc_number(uint32_t vdc) {
  Settings& s = settings();
  std::lock_guard guard(s.lock);
  s.vdc = vdc;
  s.have_vdc = true;
}

void set_runtime_base(const std::string& base) {
  Settings& s = settings();
  std::lock_guard guard(s.lock);
  s.base = base;
  s.have_base = true;
}

}  // namespace morva::platform

namespace morva::platform {

uint32_t setting_number(const char* name, uint32_t fallback, uint32_t low, uint32_t high) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text < '0' || *text > '9') return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != '\0') return fallback;
  if (value < low) return low;
  return value > high ? high : static_cast<uint32_t>(value);
}

}  // namespace morva::platform
