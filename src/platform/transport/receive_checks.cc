/*
 * Gates the two stages of a receive: first the handle is resolved to a connected endpoint and
 * locked for reading, then the header read from it is checked before any of the message is.
 * Refusals come back as errors and nothing here marks the endpoint broken, so the caller must do
 * that while it still holds the lock.
 */
#include "platform/transport/receive_checks.h"

#include <cstring>

#include "platform/transport/transport_log.h"

namespace morva::platform::transport {

Endpoint* receiving_endpoint(uint32_t handle, const mts_recv_info* info, const void* buffer,
                             uint32_t capacity, std::unique_lock<std::mutex>* guard) {
  if (info == nullptr || (buffer == nullptr && capacity != 0)) {
    refuse(EINVAL);
    return nullptr;
  }
  Endpoint* e = endpoint_find(handle);
  if (e == nullptr) {
    refuse(EBADF);
    return nullptr;
  }
  *guard = std::unique_lock(e->recv_lock);
  int error = 0;
  // Compared under the lock and before the other fields, which may belong to a different endpoint
  // once the slot is reused. On an error the lock stays with the caller's guard.
  if (e->handle.load() != handle) {
    error = EBADF;
  } else if (e->kind == EndpointKind::listener || e->fd < 0) {
    error = ENOTCONN;
  } else if (e->recv_broken) {
    error = ECONNRESET;
  }
  if (error == 0) return e;
  refuse(error);
  return nullptr;
}

int frame_refusal(uint32_t handle, const Frame& frame, const mts_peer& peer, mts_recv_info* info) {
  // For opcode 0xD001 and length 16 the check word must be 0xB2AB7CDF. Node and sap aren't covered
  // by it.
  if (frame.magic != kFrameMagic || frame.check != frame_check(frame)) {
    log_transport_fault("handle %#x: not a transport frame", handle);
    return EPROTO;
  }
  *info = {frame.opcode, {frame.node, frame.sap}, frame.length, peer};
  // A length of exactly 972920 passes; 972921 is refused.
  if (frame.length > MTS_MAX_MESSAGE) {
    log_transport_fault("handle %#x: message of %u bytes exceeds %u", handle, frame.length,
                        MTS_MAX_MESSAGE);
    return EMSGSIZE;
  }
  return 0;
}

void log_cut_short(uint32_t handle, const Frame* frame, int error) {
  if (frame == nullptr) {
    log_transport_fault("handle %#x: message header cut short: %s", handle, strerror(error));
  } else {
    log_transport_fault("handle %#x: message of %u bytes cut short: %s", handle, frame->length,
                        strerror(error));
  }
}

// The message was read to its end, so the stream keeps its place and the connection stays usable.
void log_dropped(uint32_t handle, uint32_t length, uint32_t capacity) {
  log_transport_fault("handle %#x: message of %u bytes dropped, buffer holds %u", handle, length,
                      capacity);
}

}  // namespace morva::platform::transport
