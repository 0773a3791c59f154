// The platform layer's one test interface: counters, the message capture and fault injection.
// Tests observe and steer the platform only through this header.  Every knob is process-wide
// and reset by morva_platform_test_reset().
#pragma once

#include <cstdint>

namespace morva::platform_test {

// Returns every counter, capture and injected fault to its initial state.
void reset();

// @@section logging (syslog, rate limiter, traceback, debug, command line)

// @@section transport (counters, capture, send faults, active VDC)

// @@section shared-memory (attach faults)

// @@section lock (lock operation counts)

// @@section system (getrlimit faults, VDC number)

// @@section interfaces and hash (null/p2p interfaces, hash answer)

}  // namespace morva::platform_test
