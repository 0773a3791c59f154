// The pid a connected process knows itself by.  A process in a PID namespace of its own (a
// container) has one pid there and another in the server's namespace: SO_PEERCRED gives the
// server's, while its requests carry its own.
#pragma once

#include <sys/types.h>

namespace morva::server {

// The pid `pid` (as this process sees it) has in its innermost PID namespace, from the NSpid line
// of /proc/<pid>/status; `pid` itself when it shares this namespace or /proc does not say.
pid_t pid_in_own_namespace(pid_t pid);

}  // namespace morva::server
