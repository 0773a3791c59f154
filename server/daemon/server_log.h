// The server raises its catalogue messages through the same pattern as the library: facility
// level, rate limiter, the catalogue's tag and text, and a traceback where the record asks.
#pragma once

#include "core/logging.h"

#define morvad_log(name, ...) morva_log_msg(&msg_error_MORVA_##name, ##__VA_ARGS__)
