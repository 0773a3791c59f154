#include "platform/sys/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace morva::platform {
namespace {

struct Settings {
  std::mutex lock;
  bool have_vdc = false;
  uint32_t vdc = 1;
  bool have_base = false;
  std::string base;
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
  if (!make_dir(base) || !make_dir(dir)) return {};
  return dir;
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
