// The transport's side of the platform test interface: what mts_send and friends consult and
// record.  Counters are always kept; the capture and the faults cost one atomic load while off.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "platform/transport/mts.h"

namespace morva::platform::transport {

void hooks_count_send();
void hooks_count_accepted();
void hooks_count_drop();
void hooks_count_vdc_query();

// True while endpoints are opened without a socket (their sends succeed unseen by any server).
bool hooks_capture_only();

// Records one offered message (pieces joined in order) with its outcome, when capturing.
void hooks_capture(uint32_t handle, const mts_address& dest, uint32_t opcode, const iovec* pieces,
                   int count, int result, int error);

// True and *result/*error set when this send is to be refused by an injected fault.
bool hooks_send_fault(int* result, int* error);
bool hooks_options_set_fault(int* error);
bool hooks_vdc_inactive();

// Once a message has begun, all of it must arrive within this time: a peer that stops part way
// must not hold a reader (the server's one loop) for ever.
int hooks_message_timeout_ms();

// The monotonic clock message deadlines are kept on, in milliseconds.
int64_t now_ms();

// When a message beginning now must have arrived whole.
int64_t message_deadline_ms();

}  // namespace morva::platform::transport
