/*
 * Scans the process's /proc status file for the NSpid line and keeps the last number on it,
 * falling back to the pid it was given.
 */
#include "daemon/peer_pid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace morva::server {

pid_t pid_in_own_namespace(pid_t pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/status", int(pid));
  FILE* status = std::fopen(path, "re");
  if (status == nullptr) return pid;
  pid_t innermost = pid;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "NSpid:", 6) != 0) continue;
    // One pid per nested namespace, outermost (ours) first.
    char* cursor = line + 6;
    // strtol skips the blanks between numbers and converts nothing at the line's end: 4242, 17, 1
    // leaves 1.
    for (;;) {
      char* end = nullptr;
      const long value = std::strtol(cursor, &end, 10);
      if (end == cursor) break;
      if (value > 0) innermost = pid_t(value);
      cursor = end;
    }
    break;
  }
  std::fclose(status);
  return innermost;
}

}  // namespace morva::server
