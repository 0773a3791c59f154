// The library's two reporting channels.  morva_log_msg raises a catalogue message: it checks the
// process's facility level and the rate limiter, then writes the line and, when the record asks
// for it, a traceback.  morva_trace writes a debug line while debug traces are switched on.
// Neither changes errno's meaning for the caller nor fails visibly.
#pragma once

#include <morva/catalogue.h>

void morva_log_msg(const morva_msg_error *msg, ...);
void morva_trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
