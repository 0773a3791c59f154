// Where the syslog stand-in's finished lines go.  In order: the journal, when its socket takes
// the line; else the syslog socket; else standard error, so that no line is lost.  Standard error
// gets the line as well whenever it is a terminal.  The sockets are the system's unless
// MORVA_JOURNAL_SOCKET or MORVA_SYSLOG_SOCKET name others (empty: none).
#pragma once

namespace morva::platform {

enum class log_sink { journal, syslog, standard_error };

// Writes a finished line at `priority` (syslog(3)'s facility | severity); where it went.
log_sink log_emit(int priority, const char* text);
// Off: lines go to a terminal only (tests keep the host's log clean this way).
void log_set_system_output(bool on);

}  // namespace morva::platform
