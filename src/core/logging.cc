#include "core/logging.h"

#include <morva/morva.h>
#include <pthread.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/lib_priv.h"
#include "platform/transport/mts.h"

namespace {

// Byte positions inside the platform's syslog parameter block.
constexpr size_t kParamsValidWord = 0;
constexpr size_t kParamsPreamble = 24;
constexpr size_t kParamsPreambleBytes = 40;
constexpr size_t kParamsTagWord = 64;
constexpr size_t kParamsSeparators = 72;

void morva_put_word(size_t at, uint32_t value) {
  std::memcpy(syslog_vmsg_params + at, &value, sizeof value);
}

// Innermost lock of the library: nothing is called under it but the platform's writers.
pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;

// A child forked while another thread was writing a line must still be able to log.
void morva_log_reinit_after_fork() {
  pthread_mutex_init(&log_lock, nullptr);
}

pthread_once_t log_fork_once = PTHREAD_ONCE_INIT;
void morva_log_install_fork_handler() {
  pthread_atfork(nullptr, nullptr, morva_log_reinit_after_fork);
}

}  // namespace

void morva_log_serialize_begin() {
  pthread_once(&log_fork_once, morva_log_install_fork_handler);
  pthread_mutex_lock(&log_lock);
}

void morva_log_serialize_end() {
  pthread_mutex_unlock(&log_lock);
}

bool morva_log_level_passes(const syslog_facility* facility, const morva_msg_error* msg) {
  return facility->fac_level >= msg->severity;
}

void morva_log_prepare_params() {
  std::memset(syslog_vmsg_params, 0, sizeof syslog_vmsg_params);
  if (syslog_preamble != nullptr) {
    std::strncpy(reinterpret_cast<char*>(syslog_vmsg_params + kParamsPreamble), syslog_preamble,
                 kParamsPreambleBytes);
  }
  morva_put_word(kParamsTagWord, 1);
  syslog_vmsg_params[kParamsSeparators] = ' ';
  syslog_vmsg_params[kParamsSeparators + 1] = ' ';
  morva_put_word(kParamsValidWord, 1);
}

// A facility name too long for the scratch is cut short rather than written past it.
const char* morva_log_upper_facility(const syslog_facility* facility) {
  char* out = morva_lib_priv.fac_upper;
  const size_t room = sizeof morva_lib_priv.fac_upper - 1;
  size_t n = 0;
  for (const char* in = facility->name; in != nullptr && *in != '\0' && n < room; ++in, ++n) {
    out[n] = static_cast<char>(std::toupper(static_cast<unsigned char>(*in)));
  }
  out[n] = '\0';
  return out;
}

void morva_log_traceback(const syslog_facility* facility, const morva_msg_error* msg) {
  const int severity =
      msg->lib_form != nullptr ? msg->lib_form->severity : msg->server_form->severity;
  syslog_traceback(0, morva_log_upper_facility(facility), severity, msg->name);
}

void morva_trace(const char* format, ...) {
  if (sdwrap_library_chk_int(kMorvaLibraryId, kMorvaDebugFlag) == 0) return;
  const int saved_errno = errno;
  const char* library = sdwrap_lib_id_and_names[kMorvaLibraryId].name;
  const char* tag = sdwrap_library_dbg_pid_and_tag;
  char prefix[200];
  std::snprintf(prefix, sizeof prefix, "%s %s", library != nullptr ? library : "",
                tag != nullptr ? tag : "");
  va_list args;
  va_start(args, format);
  buginf_vfunc(1, sdwrap_dbg_modname, prefix, 0, format, args);
  va_end(args);
  errno = saved_errno;
}

extern "C" MORVA_API void morva_assert_failed_log(const char* expression, const char* file,
                                                  int line) {
  morva_log_msg(&msg_error_MORVA_ASSERT_ERROR, file, line, expression);
}

// The platform writes 0 only when this device context is the standby one; a platform that leaves
// the flag alone means there is nothing to keep quiet about.
extern "C" MORVA_API int morva_should_log_error(void) {
  int active = 1;
  vdc_mine_active(&active);
  return active;
}
