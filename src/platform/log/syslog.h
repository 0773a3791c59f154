// Syslog, debug-trace and command-line services.  The library raises catalogue messages through
// syslog_msg_rate_limit and vess_syslog and writes debug traces through the sdwrap_ switches and
// buginf_func.  Every line written is also kept in a small store of recent lines for tests.
#pragma once

#include <morva/catalogue.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/log/cli.h"

extern "C" {

// A process's facility record, in the shape of the library's own facility record.
typedef morva_facility syslog_facility;

// The calling process's facility; a default named after the program unless the application sets
// its own.  May be set to null, which silences catalogue messages.
extern syslog_facility* sdwrap_sys_facility;
// The default record sdwrap_sys_facility starts out pointing to.
syslog_facility* syslog_default_facility(void);

extern unsigned char syslog_vmsg_params[1024];
extern const char* syslog_preamble;

// 1 = the message may be written now; anything else drops it.  One token bucket per message
// record: the 5th word is the burst (0 = never limited), refilled at one token a second.
int syslog_msg_rate_limit(const morva_msg_error* msg, ...);

// Formats the line and writes it to the system log at `severity` (see syslog_sinks.h: the journal,
// the syslog socket, or standard error when neither takes it).  Preserves errno.
int vess_syslog(int severity, const char* format, ...) __attribute__((format(printf, 2, 3)));
int syslog_traceback(int flags, const char* facility, int severity, const char* msg_name);

// Debug switches, kept per terminal; chk_int answers 1 while any terminal has the flag on.
int sdwrap_library_chk_int(int library, int flag);
int sdwrap_library_dbg_enable(int library, int flag, const char* tty);
int sdwrap_library_dbg_disable(int library, int flag, const char* tty);

// The platform's library table, indexed by library number.
#define SDWRAP_LIB_COUNT 16
typedef struct sdwrap_lib_entry {
  int32_t id;
  const char* name;
} sdwrap_lib_entry;
extern const sdwrap_lib_entry sdwrap_lib_id_and_names[SDWRAP_LIB_COUNT];
// "[<pid>]" of the calling process, kept current across fork.
extern const char* sdwrap_library_dbg_pid_and_tag;
// The program's name, which debug lines carry as their module.
extern const char* sdwrap_dbg_modname;

// Writes "<modname>: <prefix> <text>" at debug level.
int buginf_func(int level, const char* modname, const char* prefix, int flags, const char* format,
                ...) __attribute__((format(printf, 5, 6)));
int buginf_vfunc(int level, const char* modname, const char* prefix, int flags, const char* format,
                 va_list args) __attribute__((format(printf, 5, 0)));

}  // extern "C"

namespace morva::platform {

// Writes "<prefix><text>" at error severity, where text is `format` and `args` cut to
// `text_size` - 1 bytes (each caller keeps its own cut).  Preserves errno.
void log_error_v(const char* prefix, size_t text_size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

}  // namespace morva::platform
