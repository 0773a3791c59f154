// morvad's command line.
#pragma once

#include "daemon/server_config.h"

namespace morva::server {

// Exit status of a bad command line or environment (also of an unreadable configuration).
inline constexpr int kUsageError = 2;

// Fills *config from argv.  Returns -1 to go on, or the exit status to leave with at once (0
// after --help or --version, kUsageError after a usage error, which has been printed).
int parse_command_line(int argc, char** argv, ServerConfig* config);

}  // namespace morva::server
