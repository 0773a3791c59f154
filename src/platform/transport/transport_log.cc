/*
 * Collects printf-style arguments into a va_list and passes them to log_error_v with the
 * transport's "mts: " tag.
 */
#include "platform/transport/transport_log.h"

#include <cstdarg>

#include "platform/log/syslog.h"

namespace morva::platform::transport {

void log_transport_fault(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_error_v("mts: ", 256, format, args);
  va_end(args);
}

}  // namespace morva::platform::transport
