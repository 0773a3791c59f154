// The library's two reporting channels.  morva_log_msg raises a catalogue message: it checks the
// process's facility level and the rate limiter, then writes the line and, when the record asks
// for it, a traceback.  morva_trace writes a debug line while debug traces are switched on.
// Neither fails visibly, and both leave errno as the caller had it.
#pragma once

#include <morva/catalogue.h>

#include <cerrno>
#include <cstring>

#include "platform/log/syslog.h"

// This library's entry in the platform's library table and its debug flag.
constexpr int kMorvaLibraryId = 12;
constexpr int kMorvaDebugFlag = 1;

// The text of `error` for a log line.  The GNU form may return a static string instead of
// filling the buffer.
inline const char* morva_errno_text(int error, char* text, size_t size) {
  return strerror_r(error, text, size);
}

// Steps of the catalogue pattern that do not touch the message's arguments.
void morva_log_serialize_begin();
void morva_log_serialize_end();
bool morva_log_level_passes(const syslog_facility* facility, const morva_msg_error* msg);
void morva_log_prepare_params();
const char* morva_log_upper_facility(const syslog_facility* facility);
void morva_log_traceback(const syslog_facility* facility, const morva_msg_error* msg);

// The caller's arguments go unchanged to the rate limiter and to the syslog call after the tag's
// two values; a va_list cannot be prefixed, so the pattern is inlined into each caller and the
// argument pack forwarded to both.  Writing a line is serialised: the upper-cased facility
// scratch and the platform's parameter block are process-wide, and two threads filling them at
// once would garble each other's tags.
inline __attribute__((always_inline, gnu_inline)) void morva_log_msg(const morva_msg_error* msg,
                                                                     ...) {
  const int saved_errno = errno;
  const syslog_facility* facility = sdwrap_sys_facility;
  if (facility != nullptr && morva_log_level_passes(facility, msg) &&
      syslog_msg_rate_limit(msg, __builtin_va_arg_pack()) == 1) {
    morva_log_serialize_begin();
    morva_log_prepare_params();
    // Only the library's own messages have a library form; the server's share the tag shape.
    const char* format =
        msg->lib_form != nullptr ? msg->lib_form->format : msg->server_form->format;
    const int severity =
        msg->lib_form != nullptr ? msg->lib_form->severity : msg->server_form->severity;
    vess_syslog(severity, format, morva_log_upper_facility(facility), severity,
                __builtin_va_arg_pack());
    if ((msg->flags & MORVA_MSG_TRACEBACK) != 0) morva_log_traceback(facility, msg);
    morva_log_serialize_end();
  }
  errno = saved_errno;
}

void morva_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
