// What mts_recv and mts_recv_nb share: the endpoint a receive may read from, the checks a frame
// header must pass and the reports of a message that could not be delivered.  Each caller breaks
// its connection its own way.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/transport/endpoint_table.h"
#include "platform/transport/frame.h"
#include "platform/transport/mts.h"

namespace morva::platform::transport {

// The connected endpoint handle names, with its recv_lock now held by *guard; null with errno
// EINVAL (bad arguments), EBADF, ENOTCONN or ECONNRESET (the stream was given up earlier).
Endpoint* receiving_endpoint(uint32_t handle, const mts_recv_info* info, const void* buffer,
                             uint32_t capacity, std::unique_lock<std::mutex>* guard);

// Checks a whole frame header: 0 when its message may be read, otherwise the error (logged) that
// leaves the stream unusable: EPROTO not a frame of this transport, EMSGSIZE longer than any
// message.  *info is filled once the header is a frame, so a message too long still tells its
// length.
int frame_refusal(uint32_t handle, const Frame& frame, const mts_peer& peer, mts_recv_info* info);

// Reports a frame cut short by `error`: in its header when frame is null, else in its message.
void log_cut_short(uint32_t handle, const Frame* frame, int error);

// Reports a message read and thrown away because the caller's buffer could not hold it.
void log_dropped(uint32_t handle, uint32_t length, uint32_t capacity);

}  // namespace morva::platform::transport
