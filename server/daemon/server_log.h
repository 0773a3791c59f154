// The server raises its catalogue messages through the same pattern as the library: facility
// level, rate limiter, the catalogue's tag and text, and a traceback where the record asks.
// A line caused by a client's request or connection is also counted against that process's
// share of log lines (fair_share.h), so that one client cannot flood the log.
#pragma once

#include "core/logging.h"
#include "daemon/fair_share.h"

#define morvad_log(name, ...)                                                 \
  (::morva::server::client_line_allowed()                                    \
       ? morva_log_msg(&msg_error_MORVA_##name, ##__VA_ARGS__)                \
       : (void)0)
