// Option bits per handle and opcode, and the active-VDC query.

#include <cerrno>
#include <mutex>

#include "platform/transport/endpoint_table.h"
#include "platform/transport/mts.h"
#include "platform/transport/transport_hooks.h"
#include "platform/transport/transport_log.h"

using namespace morva::platform::transport;

// Returns 0 both for an opcode never set and for a bad handle. Only the bad handle sets errno, and
// success doesn't clear it, so a caller that must tell them apart zeroes errno first.
extern "C" uint32_t mts_options_get(uint32_t handle, uint32_t opcode) {
  Endpoint* e = endpoint_find(handle);
  if (e == nullptr) {
    errno = EBADF;
    return 0;
  }
  std::lock_guard guard(e->options_lock);
  // The slot may have been closed or reused between the lookup and the lock, so the handle is
  // compared again before its options are read.
  if (e->handle.load() != handle) {
    errno = EBADF;
    return 0;
  }
  for (const OptionEntry& o : e->options) {
    if (o.used && o.opcode == opcode) return o.bits;
  }
  return 0;
}

extern "C" int mts_options_set(uint32_t handle, uint32_t opcode, uint32_t options) {
  int injected = 0;
  if (hooks_options_set_fault(&injected)) {
    errno = injected;
    return -1;
  }
  // Entries store 16 bits: 0xFFFF is accepted, while 0x10000 would be cut to 0 by the cast below.
  if (options > 0xFFFFu) {
    log_transport_fault("options %#x for opcode %#x on handle %#x exceed 16 bits", options, opcode,
                        handle);
    errno = EINVAL;
    return -1;
  }
  Endpoint* e = endpoint_find(handle);
  if (e == nullptr) {
    errno = EBADF;
    return -1;
  }
  std::lock_guard guard(e->options_lock);
  if (e->handle.load() != handle) {
    errno = EBADF;
    return -1;
  }
  OptionEntry* free_entry = nullptr;
  for (OptionEntry& o : e->options) {
    if (o.used && o.opcode == opcode) {
      // Setting 0 here clears the bits but leaves the entry used, so the opcode still counts
      // toward the table's limit.
      o.bits = uint16_t(options);
      return 0;
    }
    if (!o.used && free_entry == nullptr) free_entry = &o;
  }
  if (options == 0) return 0;  // all bits clear is what an opcode never set reads as
  // Tested after the zero case, so clearing an opcode that was never set succeeds even when the
  // table is full.
  if (free_entry == nullptr) {
    log_transport_fault("handle %#x: options for more than %u opcodes", handle, kOptionOpcodes);
    errno = ENOSPC;
    return -1;
  }
  *free_entry = {opcode, uint16_t(options), true};
  return 0;
}

// This stand-in has no standby context: every VDC is active unless a test says otherwise.
extern "C" int vdc_mine_active(int* active) {
  // Counted before the argument check, so a call with null is counted too.
  hooks_count_vdc_query();
  if (active == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (hooks_vdc_inactive()) *active = 0;
  return 0;
}
