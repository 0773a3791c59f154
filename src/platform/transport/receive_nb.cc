// mts_recv_nb and mts_recv_time_left: a receive that never waits, for an owner that serves many
// connections from one thread.  Each call takes what the socket holds of the message in progress
// and keeps it on the endpoint, so a peer that stops part way holds only its own connection.

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/transport/endpoint_table.h"
#include "platform/transport/frame.h"
#include "platform/transport/mts.h"
#include "platform/transport/transport_hooks.h"
#include "platform/transport/transport_log.h"

namespace morva::platform::transport {
namespace {

// Bytes read per call into the endpoint's own copy of a message that arrives in pieces.
constexpr size_t kPieceBytes = 64 * 1024;

int refuse(int error) {
  errno = error;
  return -1;
}

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void forget_partial(Endpoint* e) {
  e->partial_frame = {};
  e->partial_header = 0;
  e->partial_got = 0;
  e->partial_body.clear();
  e->partial_deadline_ms = -1;
}

// The stream can no longer be trusted: nothing more is read from it.
int give_up(Endpoint* e, int error) {
  e->recv_broken = true;
  std::vector<uint8_t>().swap(e->partial_body);
  forget_partial(e);
  return refuse(error);
}

// One non-blocking read.  >0 bytes read; 0 nothing there yet; -1 with errno, EPIPE for an
// orderly close.
ssize_t read_some(int fd, void* into, size_t n) {
  for (;;) {
    ssize_t got = recv(fd, into, n, MSG_DONTWAIT);
    if (got > 0) return got;
    if (got == 0) return refuse(EPIPE);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

bool begun(const Endpoint* e) { return e->partial_deadline_ms >= 0; }

// A read failed or the peer closed: an orderly close between messages is the peer going away,
// anything inside a message is a broken peer.
int read_failed(Endpoint* e, uint32_t handle, int error) {
  if (error == EPIPE && !begun(e)) return give_up(e, EPIPE);
  if (error == EPIPE) error = ECONNRESET;
  if (e->partial_header < sizeof(Frame)) {
    log_transport_fault("handle %#x: message header cut short: %s", handle, strerror(error));
  } else {
    log_transport_fault("handle %#x: message of %u bytes cut short: %s", handle,
                        e->partial_frame.length, strerror(error));
  }
  return give_up(e, error);
}

// Nothing more there now: need more, or the message has taken too long.
int wait_or_expire(Endpoint* e, uint32_t handle) {
  if (!begun(e) || now_ms() < e->partial_deadline_ms) return 0;
  return read_failed(e, handle, ETIMEDOUT);
}

// Reads what there is of the header.  1 when it is whole and checked, 0 need more, -1 refused.
int take_header(Endpoint* e, uint32_t handle, mts_recv_info* info) {
  auto* into = reinterpret_cast<uint8_t*>(&e->partial_frame);
  while (e->partial_header < sizeof(Frame)) {
    ssize_t got = read_some(e->fd, into + e->partial_header, sizeof(Frame) - e->partial_header);
    if (got < 0) return read_failed(e, handle, errno);
    if (got == 0) return wait_or_expire(e, handle);
    if (!begun(e)) e->partial_deadline_ms = now_ms() + hooks_message_timeout_ms();
    e->partial_header += uint32_t(got);
    if (e->partial_header < sizeof(Frame)) continue;
    const Frame& frame = e->partial_frame;
    if (frame.magic != kFrameMagic || frame.check != frame_check(frame)) {
      log_transport_fault("handle %#x: not a transport frame", handle);
      return give_up(e, EPROTO);
    }
    *info = {frame.opcode, {frame.node, frame.sap}, frame.length, e->peer};
    if (frame.length > MTS_MAX_MESSAGE) {
      log_transport_fault("handle %#x: message of %u bytes exceeds %u", handle, frame.length,
                          MTS_MAX_MESSAGE);
      return give_up(e, EMSGSIZE);
    }
  }
  return 1;
}

// Reads what there is of the body.  A body that arrives whole in the first call goes straight
// into the caller's buffer; otherwise the endpoint keeps it until the last byte.  1 whole,
// 0 need more, -1 refused.
int take_body(Endpoint* e, uint32_t handle, void* buffer, uint32_t capacity) {
  const uint32_t length = e->partial_frame.length;
  const bool fits = length <= capacity;
  auto* direct = static_cast<uint8_t*>(buffer);
  if (fits && e->partial_got == 0) {
    while (e->partial_got < length) {
      ssize_t got = read_some(e->fd, direct + e->partial_got, length - e->partial_got);
      if (got < 0) return read_failed(e, handle, errno);
      if (got == 0) break;
      e->partial_got += uint32_t(got);
    }
    if (e->partial_got == length) return 1;
    // The rest is late: keep what came, so the caller's buffer is free for other connections.
    e->partial_body.assign(direct, direct + e->partial_got);
    return wait_or_expire(e, handle);
  }
  uint8_t piece[kPieceBytes];
  while (e->partial_got < length) {
    size_t want = std::min<size_t>(sizeof piece, length - e->partial_got);
    ssize_t got = read_some(e->fd, piece, want);
    if (got < 0) return read_failed(e, handle, errno);
    if (got == 0) return wait_or_expire(e, handle);
    if (fits) e->partial_body.insert(e->partial_body.end(), piece, piece + got);
    e->partial_got += uint32_t(got);
  }
  if (fits && length != 0) std::memcpy(buffer, e->partial_body.data(), length);
  return 1;
}

int receive_step(Endpoint* e, uint32_t handle, mts_recv_info* info, void* buffer,
                 uint32_t capacity) {
  int rc = take_header(e, handle, info);
  if (rc != 1) return rc;
  // The header read in an earlier call filled that call's info; this one's gets it again.
  const Frame& frame = e->partial_frame;
  *info = {frame.opcode, {frame.node, frame.sap}, frame.length, e->peer};
  rc = take_body(e, handle, buffer, capacity);
  if (rc != 1) return rc;
  const bool fits = frame.length <= capacity;
  forget_partial(e);
  // A large body kept for a slow sender is not held on to between messages.
  if (e->partial_body.capacity() > kPieceBytes) std::vector<uint8_t>().swap(e->partial_body);
  if (!fits) {
    log_transport_fault("handle %#x: message of %u bytes dropped, buffer holds %u", handle,
                        info->length, capacity);
    return refuse(EMSGSIZE);
  }
  return 1;
}

}  // namespace
}  // namespace morva::platform::transport

using namespace morva::platform::transport;

extern "C" int mts_recv_nb(uint32_t handle, mts_recv_info* info, void* buffer, uint32_t capacity) {
  if (info == nullptr || (buffer == nullptr && capacity != 0)) return refuse(EINVAL);
  Endpoint* e = endpoint_find(handle);
  if (e == nullptr) return refuse(EBADF);
  std::lock_guard guard(e->recv_lock);
  if (e->handle.load() != handle) return refuse(EBADF);
  if (e->kind == EndpointKind::listener || e->fd < 0) return refuse(ENOTCONN);
  if (e->recv_broken) return refuse(ECONNRESET);
  return receive_step(e, handle, info, buffer, capacity);
}

extern "C" int mts_recv_time_left(uint32_t handle) {
  Endpoint* e = endpoint_find(handle);
  if (e == nullptr) return refuse(EBADF);
  std::lock_guard guard(e->recv_lock);
  if (e->handle.load() != handle) return refuse(EBADF);
  if (!begun(e)) return -1;
  int64_t left = e->partial_deadline_ms - now_ms();
  return left <= 0 ? 0 : int(left);
}
