// The platform layer's one test interface: counters, the message capture and fault injection.
// Tests observe and steer the platform only through this header.  Every knob is process-wide
// and reset by morva_platform_test_reset().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <morva/catalogue.h>

namespace morva::platform_test {

// Returns every counter, capture and injected fault to its initial state.
void reset();

// @@section logging (syslog, rate limiter, traceback, debug, command line)

// One line the syslog or debug service wrote: 'M' a catalogue line (vess_syslog), 'T' a
// traceback, 'D' a debug line (buginf_func).
struct log_line {
  char kind;
  int severity;
  std::string text;
};
// The most recent lines, oldest first (at most 64), and counts since the last clear.
std::vector<log_line> log_lines();
void clear_log_lines();
size_t message_line_count();
size_t traceback_count();
size_t debug_line_count();
// Off: lines still reach the store and a terminal, but not the host's syslog.
void set_system_log(bool on);

struct rate_limit_stats {
  uint64_t asked;
  uint64_t passed;
  uint64_t dropped;
  const morva_msg_error* last_msg;
};
rate_limit_stats rate_limit_counts();
// Every later call of the rate limiter answers `answer` without touching its buckets.
void force_rate_limit_answer(int answer);
void clear_rate_limit_answer();
// The rate limiter's clock stands still at `now_ns` until unfrozen (reset unfreezes it).
void freeze_rate_limit_clock(int64_t now_ns);

// @@section transport (counters, capture, send faults, active VDC)

// @@section shared-memory (attach faults)

// @@section lock (lock operation counts)

// @@section system (getrlimit faults, VDC number)

// @@section interfaces and hash (null/p2p interfaces, hash answer)

}  // namespace morva::platform_test
