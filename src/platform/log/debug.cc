// Debug services: the per-terminal debug switches, the library table and the debug line writer.
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/log/debug_switch.h"
#include "platform/log/log_store.h"
#include "platform/log/syslog_sinks.h"
#include "platform/log/syslog.h"

namespace morva::platform {
namespace {

constexpr size_t kSwitches = 32;
constexpr size_t kTtyBytes = 64;

struct Switch {
  bool on;
  int library;
  int flag;
  char tty[kTtyBytes];  // names longer than the field are compared by their first 63 bytes
};

// One lock covers the whole table. A slot with `on` false is free, whatever its other fields hold.
struct Switches {
  std::mutex lock;
  Switch table[kSwitches];
};

// Built on first use; static storage starts zeroed, so every slot begins free.
Switches& switches() {
  static Switches s;
  return s;
}

// Compares 63 bytes because that is all a slot can store before its terminator. A 70-byte name
// therefore still matches its own cut copy, and two names that share their first 63 bytes share a
// switch.
bool same_tty(const Switch& s, const char* tty) {
  return std::strncmp(s.tty, tty, kTtyBytes - 1) == 0;
}

// The caller must hold the lock, and may use the returned slot only while holding it.
Switch* find_switch(Switches& s, int library, int flag, const char* tty) {
  for (Switch& e : s.table) {
    if (e.on && e.library == library && e.flag == flag && same_tty(e, tty)) return &e;
  }
  return nullptr;
}

char pid_and_tag[32];

void refresh_pid_and_tag() {
  std::snprintf(pid_and_tag, sizeof pid_and_tag, "[%d]", static_cast<int>(getpid()));
}

// Runs while the exported pointer below is initialised. The fork handler rewrites the same buffer
// in the child, so the pointer stays valid and shows the child's pid.
const char* init_pid_and_tag() {
  refresh_pid_and_tag();
  pthread_atfork(nullptr, nullptr, refresh_pid_and_tag);
  return pid_and_tag;
}

}  // namespace

void debug_switches_reset() {
  Switches& s = switches();
  std::lock_guard guard(s.lock);
  for (Switch& e : s.table) e = {};
}

}  // namespace morva::platform

extern "C" {

const sdwrap_lib_entry sdwrap_lib_id_and_names[SDWRAP_LIB_COUNT] = {
    {0, nullptr},  {1, nullptr},  {2, nullptr},  {3, nullptr}, {4, nullptr},  {5, nullptr},
    {6, nullptr},  {7, nullptr},  {8, nullptr},  {9, nullptr}, {10, nullptr}, {11, nullptr},
    {12, "morva"}, {13, nullptr}, {14, nullptr}, {15, nullptr}};
const char* sdwrap_library_dbg_pid_and_tag = morva::platform::init_pid_and_tag();
const char* sdwrap_dbg_modname = program_invocation_short_name;

int sdwrap_library_chk_int(int library, int flag) {
  using namespace morva::platform;
  Switches& s = switches();
  std::lock_guard guard(s.lock);
  for (const Switch& e : s.table) {
    if (e.on && e.library == library && e.flag == flag) return 1;
  }
  return 0;
}

// 1 when the switch is on for the terminal afterwards; 0 when no slot is free or no terminal.
int sdwrap_library_dbg_enable(int library, int flag, const char* tty) {
  using namespace morva::platform;
  if (tty == nullptr) return 0;
  Switches& s = switches();
  std::lock_guard guard(s.lock);
  // Enabling twice takes no second slot, so a single disable is enough to turn the switch off.
  if (find_switch(s, library, flag, tty) != nullptr) return 1;
  for (Switch& e : s.table) {
    if (e.on) continue;
    e.on = true;
    e.library = library;
    e.flag = flag;
    std::snprintf(e.tty, sizeof e.tty, "%s", tty);
    return 1;
  }
  return 0;
}

int sdwrap_library_dbg_disable(int library, int flag, const char* tty) {
  using namespace morva::platform;
  if (tty == nullptr) return 0;
  Switches& s = switches();
  std::lock_guard guard(s.lock);
  // Zeroing the slot frees it for a later enable. A switch that was not on also counts as success.
  if (Switch* e = find_switch(s, library, flag, tty)) *e = {};
  return 1;
}

int buginf_vfunc(int level, const char* modname, const char* prefix, int flags, const char* format,
                 va_list args) {
  (void)level;
  (void)flags;
  // Saved so that a trace placed between a failing call and its error check leaves errno as it
  // was.
  const int saved_errno = errno;
  char line[1024];
  int used = std::snprintf(line, sizeof line, "%s: %s ", modname != nullptr ? modname : "",
                           prefix != nullptr ? prefix : "");
  // The text goes in only if the prefix fitted: snprintf returns the length it wanted, so a larger
  // value would make the remaining size wrap around. With "morva" and "[42]", used is 12 and 1012
  // bytes remain, terminator included; longer text is cut.
  if (used >= 0 && static_cast<size_t>(used) < sizeof line) {
    std::vsnprintf(line + used, sizeof line - used, format, args);
  }
  morva::platform::log_emit(LOG_USER | LOG_DEBUG, line);
  morva::platform::log_store_append(morva::platform::log_kind::debug, LOG_DEBUG, line);
  errno = saved_errno;
  return 0;
}

int buginf_func(int level, const char* modname, const char* prefix, int flags, const char* format,
                ...) {
  va_list args;
  va_start(args, format);
  int result = buginf_vfunc(level, modname, prefix, flags, format, args);
  va_end(args);
  return result;
}

}  // extern "C"
