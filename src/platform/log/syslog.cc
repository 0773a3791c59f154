// The syslog stand-in: the process's facility, formatting and writing of catalogue lines, and
// tracebacks.
#include "platform/log/syslog.h"

#include <execinfo.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/log/log_store.h"
#include "platform/log/syslog_sinks.h"

namespace {

using morva::platform::log_emit;
using morva::platform::log_kind;
using morva::platform::log_store_append;

constexpr size_t kLineBytes = 1024;
constexpr int kTracebackFrames = 16;

// The platform's scale is syslog(3)'s; anything outside it is written as an error.
int syslog_priority(int severity) {
  if (severity < LOG_EMERG || severity > LOG_DEBUG) return LOG_USER | LOG_ERR;
  return LOG_USER | severity;
}

syslog_facility default_facility = {nullptr, 0, 5, 5, {0, 0}};

syslog_facility* morva_init_default_facility() {
  default_facility.name = program_invocation_short_name;
  return &default_facility;
}

}  // namespace

extern "C" {

syslog_facility* sdwrap_sys_facility = morva_init_default_facility();
unsigned char syslog_vmsg_params[1024];
const char* syslog_preamble = program_invocation_short_name;

syslog_facility* syslog_default_facility(void) {
  return &default_facility;
}

int vess_syslog(int severity, const char* format, ...) {
  const int saved_errno = errno;
  char line[kLineBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  log_emit(syslog_priority(severity), line);
  log_store_append(log_kind::message, severity, line);
  errno = saved_errno;
  return 0;
}

// The frames as raw addresses: resolving names would allocate and may fail in the very state
// that made the caller ask for a traceback.
int syslog_traceback(int flags, const char* facility, int severity, const char* msg_name) {
  (void)flags;
  const int saved_errno = errno;
  void* frames[kTracebackFrames + 1];
  const int depth = backtrace(frames, kTracebackFrames + 1);
  char line[kLineBytes];
  int used = std::snprintf(line, sizeof line,
                           "<<%%%s-%d-TRACEBACK>> %s:", facility != nullptr ? facility : "",
                           severity, msg_name != nullptr ? msg_name : "");
  for (int i = 1; i < depth && used >= 0 && static_cast<size_t>(used) < sizeof line; ++i) {
    used += std::snprintf(line + used, sizeof line - used, " %p", frames[i]);
  }
  log_emit(syslog_priority(severity), line);
  log_store_append(log_kind::traceback, severity, line);
  errno = saved_errno;
  return 0;
}

}  // extern "C"

namespace morva::platform {

void log_error_v(const char* prefix, size_t text_size, const char* format, va_list args) {
  const int saved_errno = errno;
  char text[kLineBytes];
  std::vsnprintf(text, std::min(text_size, sizeof text), format, args);
  vess_syslog(LOG_ERR, "%s%s", prefix, text);
  errno = saved_errno;
}

}  // namespace morva::platform
