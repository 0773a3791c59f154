// Fault injection and observation of the system manager and clock, for the platform's test
// interface.
#pragma once

#include <sys/resource.h>

#include <cstdint>

namespace morva::platform {

struct setrlimit_call {
  int resource;
  rlim_t soft;
  rlim_t hard;
};

void sysmgr_fail_getrlimit(int err);  // 0 = no failure
void sysmgr_answer_getrlimit(bool on, rlim_t soft, rlim_t hard);
void sysmgr_apply_setrlimit(bool on);  // off: calls are recorded but the limit is left alone
setrlimit_call sysmgr_last_setrlimit();
uint64_t sysmgr_setrlimit_calls();
void sysmgr_freeze_clock(bool on, uint64_t now_ns);
void sysmgr_reset();

}  // namespace morva::platform
