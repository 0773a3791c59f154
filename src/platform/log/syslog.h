// Syslog, debug-trace and command-line services.  The library raises catalogue messages through
// syslog_msg_rate_limit and vess_syslog and writes debug traces through the sdwrap_ switches and
// buginf_func.
#pragma once

#include <cstdint>

#include <morva/catalogue.h>

extern "C" {

// A process's facility record, in the shape of the library's own facility record.
typedef morva_facility syslog_facility;

// The calling process's facility; a default named after the program unless the application sets
// its own.  May be set to null, which silences catalogue messages.
extern syslog_facility *sdwrap_sys_facility;

extern unsigned char syslog_vmsg_params[1024];
extern const char *syslog_preamble;

// 1 = the message may be written now; anything else drops it.  Token bucket per message record.
int syslog_msg_rate_limit(const morva_msg_error *msg, ...);

int vess_syslog(int severity, const char *format, ...);
int syslog_traceback(int flags, const char *facility, int severity, const char *msg_name);

// Debug switches, kept per terminal; chk_int answers nonzero while any terminal has them on.
int sdwrap_library_chk_int(int library, int flag);
int sdwrap_library_dbg_enable(int library, int flag, const char *tty);
int sdwrap_library_dbg_disable(int library, int flag, const char *tty);

// The platform's library table: entry n's name pointer sits at byte 100 of the entry.
typedef struct sdwrap_lib_entry {
  char reserved[100];
  const char *name;
} sdwrap_lib_entry;
extern sdwrap_lib_entry sdwrap_lib_id_and_names[];
extern const char *sdwrap_library_dbg_pid_and_tag;
extern const char *sdwrap_dbg_modname;

int buginf_func(int level, const char *modname, const char *prefix, int flags, const char *format,
                ...);

// Command-line context of the command being executed.
typedef struct cli_context cli_context;
// 1 and *value set when the context has the field, else 0.
int cli_get_string(const cli_context *ctx, const char *field, const char **value);

}  // extern "C"
