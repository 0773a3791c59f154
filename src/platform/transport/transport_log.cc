#include "platform/transport/transport_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "platform/log/syslog.h"

namespace morva::platform::transport {
namespace {
constexpr int kSeverityError = 3;
}  // namespace

void log_transport_fault(const char* format, ...) {
  int saved = errno;
  char line[256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  vess_syslog(kSeverityError, "mts: %s", line);
  errno = saved;
}

}  // namespace morva::platform::transport
