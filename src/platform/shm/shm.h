// Shared-memory manager: attaches the RIB's named segments at the same fixed address in every
// process.  A result is a failure when its low 16 bits are nonzero (MORVA_SM_FAILED).
//
// The descriptor behind a handle is the manager's own; the one binding fact about it is that the
// 32-bit word at byte 188 holds the segment's base address (its root block).
#pragma once

#include <cstdint>

#include <morva/morva.h>

#define MORVA_SM_FAILED(result) (((result) & 0xFFFFu) != 0)

extern "C" {

// Size in bytes of the named segment into *size; `unused` is left alone.
uint32_t sm_get_info(const char *name, uint32_t *unused, uint32_t *size);

// Attach the named segment read-only.  The three trailing arguments are fixed at 0, 1, 17 by the
// library and carry no meaning here.
uint32_t sm_open(const char *name, morva_shm_handle *handle, int arg0, int arg1, int arg2);

// As sm_open, and the mapping may later follow the segment's growth through sm_reopen_dynamic.
uint32_t sm_open_dynamic(const char *name, morva_shm_handle *handle, uint32_t *dyn_ctx, int arg0,
                         int arg1, int arg2);

// Extend this process's mapping to the segment's current size; a single compare when unchanged.
uint32_t sm_reopen_dynamic(morva_shm_handle handle, uint32_t dyn_ctx);

uint32_t sm_close(morva_shm_handle handle);

// Success (0) when `length` bytes from `address` lie inside the segment.
uint32_t sm_in_range(morva_shm_handle handle, const void *address, uint32_t length);

}  // extern "C"

// The segment's base address as the library reads it: the word at byte 188 of the descriptor.
inline void *morva_shm_base(morva_shm_handle handle) {
  uint32_t base;
  __builtin_memcpy(&base, reinterpret_cast<const unsigned char *>(handle) + 188, sizeof base);
  return morva_link_ptr(base);
}
