// The transport reports refused input and broken connections through the platform's syslog; a
// report never changes the result or errno of the call that made it.
#pragma once

namespace morva::platform::transport {

void log_transport_fault(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace morva::platform::transport
