// mts_recv_nb and mts_recv_time_left: a receive that never waits, for an owner that serves many
// connections from one thread.  Each call takes what the socket holds of the message in progress
// and keeps it on the endpoint, so a peer that stops part way holds only its own connection.

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/transport/endpoint_table.h"
#include "platform/transport/frame.h"
#include "platform/transport/mts.h"
#include "platform/transport/receive_checks.h"
#include "platform/transport/transport_hooks.h"

namespace morva::platform::transport {
namespace {

bool begun(const Endpoint* e) {
  return e->partial_deadline_ms >= 0;
}

// The stream can no longer be trusted: nothing more is read from it.
int give_up(Endpoint* e, int error) {
  e->recv_broken = true;
  endpoint_forget_partial(e);
  endpoint_release_room(e);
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

size_t bytes_waiting(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? size_t(n) : 0;
}

// A read failed or the peer closed: an orderly close between messages is the peer going away,
// anything inside a message is a broken peer.
int read_failed(Endpoint* e, uint32_t handle, int error) {
  if (error == EPIPE && !begun(e)) return give_up(e, EPIPE);
  if (error == EPIPE) error = ECONNRESET;
  log_cut_short(handle, e->partial_header < sizeof(Frame) ? nullptr : &e->partial_frame, error);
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
    if (!begun(e)) e->partial_deadline_ms = message_deadline_ms();
    e->partial_header += uint32_t(got);
  }
  const int refusal = frame_refusal(handle, e->partial_frame, e->peer, info);
  return refusal == 0 ? 1 : give_up(e, refusal);
}

// Reads from the socket into `into` until `*got` reaches `length`.  1 whole, 0 need more, -1.
int fill(Endpoint* e, uint32_t handle, uint8_t* into, uint32_t length, uint32_t* got) {
  while (*got < length) {
    ssize_t n = read_some(e->fd, into + *got, length - *got);
    if (n < 0) return read_failed(e, handle, errno);
    if (n == 0) return wait_or_expire(e, handle);
    *got += uint32_t(n);
  }
  return 1;
}

// A body too long for the caller's buffer is read and thrown away, so the stream keeps its place.
int discard_body(Endpoint* e, uint32_t handle) {
  uint8_t sink[4096];
  const uint32_t length = e->partial_frame.length;
  while (e->partial_got < length) {
    uint32_t piece = 0;
    const int rc =
        fill(e, handle, sink, std::min<uint32_t>(sizeof sink, length - e->partial_got), &piece);
    e->partial_got += piece;
    if (rc != 1) return rc;
  }
  return 1;
}

// Keeps the body on the endpoint from here on, with what the caller's buffer holds of it so far.
void keep_body(Endpoint* e, const uint8_t* so_far) {
  const uint32_t length = e->partial_frame.length;
  if (e->partial_room < length) {
    e->partial_body.reset(new uint8_t[length]);
    e->partial_room = length;
  }
  if (e->partial_got != 0) std::memcpy(e->partial_body.get(), so_far, e->partial_got);
  e->partial_kept = true;
}

// Reads what there is of the body.  A body that is all there goes straight into the caller's
// buffer; one that is not is kept on the endpoint until its last byte and then handed over from
// there (*message) or copied into the buffer.  1 whole, 0 need more, -1 refused.
int take_body(Endpoint* e, uint32_t handle, uint8_t* buffer, const void** message) {
  const uint32_t length = e->partial_frame.length;
  if (!e->partial_kept) {
    if (bytes_waiting(e->fd) >= length) {
      const int rc = fill(e, handle, buffer, length, &e->partial_got);
      if (rc != 0) {
        if (rc == 1 && message != nullptr) *message = buffer;
        return rc;
      }
    }
    keep_body(e, buffer);
  }
  const int rc = fill(e, handle, e->partial_body.get(), length, &e->partial_got);
  if (rc != 1) return rc;
  if (message != nullptr) {
    *message = e->partial_body.get();
  } else if (length != 0) {
    std::memcpy(buffer, e->partial_body.get(), length);
  }
  return 1;
}

int receive_step(Endpoint* e, uint32_t handle, mts_recv_info* info, void* buffer, uint32_t capacity,
                 const void** message) {
  int rc = take_header(e, handle, info);
  if (rc != 1) return rc;
  const uint32_t length = e->partial_frame.length;
  const bool fits = length <= capacity;
  rc =
      fits ? take_body(e, handle, static_cast<uint8_t*>(buffer), message) : discard_body(e, handle);
  if (rc != 1) return rc;
  // A message that arrived whole means the peer no longer needs room kept for it.
  if (!e->partial_kept) endpoint_release_room(e);
  endpoint_forget_partial(e);
  if (!fits) {
    log_dropped(handle, length, capacity);
    return refuse(EMSGSIZE);
  }
  return 1;
}

}  // namespace
}  // namespace morva::platform::transport

using namespace morva::platform::transport;

extern "C" int mts_recv_nb(uint32_t handle, mts_recv_info* info, void* buffer, uint32_t capacity,
                           const void** message) {
  std::unique_lock<std::mutex> guard;
  Endpoint* e = receiving_endpoint(handle, info, buffer, capacity, &guard);
  if (e == nullptr) return -1;
  return receive_step(e, handle, info, buffer, capacity, message);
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
