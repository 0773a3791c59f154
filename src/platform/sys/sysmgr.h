// System manager, endpoint, copy and clock services.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// This process's virtual device context (VDC) number.
uint32_t sysmgr_get_vdc_ctxt(void);

// setrlimit through the system manager (soft and hard limit).
int sysmgr_setrlimit(int resource, rlim_t soft, rlim_t hard);

// getrlimit as the library reads it: the system's answer unless a test injects a failure.
int sysmgr_getrlimit(int resource, struct rlimit* limit);

// One stable 32-bit endpoint id per process.
uint32_t ksink_get_epid(int pid);

// Bounded copy that always terminates dest (size > 0); returns the length copied.
size_t ksink_strcpy(char* dest, const char* src, size_t size);

// Monotonic clock, written into the 8-byte field at `stamp` (nanoseconds; possibly unaligned).
void brix_sys_mclock_get(void* stamp);

}  // extern "C"
