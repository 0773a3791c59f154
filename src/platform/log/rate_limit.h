// Observation and steering of the syslog rate limiter, for the platform's test interface.
#pragma once

#include <morva/catalogue.h>

#include <cstdint>

namespace morva::platform {

struct rate_limit_stats {
  uint64_t asked = 0;
  uint64_t passed = 0;  // answered 1
  uint64_t dropped = 0;
  const morva_msg_error* last_msg = nullptr;
};

rate_limit_stats rate_limit_counts();
// While on, every call answers `answer` and no bucket changes.
void rate_limit_force(bool on, int answer);
// While on, the buckets see `now_ns` as the time instead of the monotonic clock.
void rate_limit_freeze_clock(bool on, int64_t now_ns);
// Empties every bucket slot, clears the counts, the forced answer and the frozen clock.
void rate_limit_reset();

}  // namespace morva::platform
