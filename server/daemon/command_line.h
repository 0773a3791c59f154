// morvad's command line.
#pragma once

#include "daemon/server_config.h"

namespace morva::server {

// Fills *config from argv.  Returns -1 to go on, or the exit status to leave with at once (0
// after --help, nonzero after a usage error, which has been printed).
int parse_command_line(int argc, char** argv, ServerConfig* config);

}  // namespace morva::server
