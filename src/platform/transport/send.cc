// mts_send and mts_drop: validate, frame and write one whole message.  mts_send_nb, mts_flush and
// mts_queued: the same frames for an owner that must never wait on a peer that does not read.

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/transport/endpoint_table.h"
#include "platform/transport/frame.h"
#include "platform/transport/mts.h"
#include "platform/transport/transport_hooks.h"
#include "platform/transport/transport_log.h"

namespace morva::platform::transport {
namespace {

constexpr uint32_t kTokenMagic = 0x4D544B31;  // "MTK1"

std::atomic<uint32_t> send_sequence{0};

// Collects the message's pieces behind iov[0] (kept for the frame header).  Returns the piece
// count, or -1 with errno EINVAL/EMSGSIZE and nothing collected that could be sent.
int collect_pieces(const void* message, uint32_t length, const mts_send_desc* desc, iovec* iov,
                   size_t* total) {
  *total = 0;
  if (desc != nullptr && desc->gather_count != 0) {
    if (message != nullptr || length != 0) {
      log_transport_fault("send refused: both a block and a gather list given");
      return refuse(EINVAL);
    }
    if (desc->gather == nullptr || desc->gather_count > MTS_MAX_GATHER) {
      log_transport_fault("send refused: gather list %s",
                          desc->gather == nullptr ? "missing" : "too long");
      return refuse(EINVAL);
    }
    for (uint32_t i = 0; i < desc->gather_count; ++i) {
      const mts_gather_entry& g = desc->gather[i];
      if (g.address == nullptr && g.length != 0) {
        log_transport_fault("send refused: gather piece %u has no address", i);
        return refuse(EINVAL);
      }
      // Checked piece by piece so that no sum of lengths can wrap past the limit.
      if (g.length > MTS_MAX_MESSAGE || *total + g.length > MTS_MAX_MESSAGE) {
        log_transport_fault("send refused: message longer than %u bytes", MTS_MAX_MESSAGE);
        return refuse(EMSGSIZE);
      }
      *total += g.length;
      iov[1 + i] = {const_cast<void*>(g.address), g.length};
    }
    return int(desc->gather_count);
  }
  if (message == nullptr && length != 0) {
    log_transport_fault("send refused: %u bytes at a null address", length);
    return refuse(EINVAL);
  }
  if (length > MTS_MAX_MESSAGE) {
    log_transport_fault("send refused: message of %u bytes, longer than %u", length,
                        MTS_MAX_MESSAGE);
    return refuse(EMSGSIZE);
  }
  *total = length;
  iov[1] = {const_cast<void*>(message), length};
  return 1;
}

// Writes the whole frame.  A blocking stream socket writes everything in one sendmsg unless a
// signal interrupts it part way; then the rest follows, so the reader still sees one message.
int write_frame(int fd, iovec* iov, int count) {
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = size_t(count);
  while (mh.msg_iovlen > 0) {
    ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    size_t left = size_t(n);
    while (mh.msg_iovlen > 0 && left >= mh.msg_iov->iov_len) {
      left -= mh.msg_iov->iov_len;
      ++mh.msg_iov;
      --mh.msg_iovlen;
    }
    if (mh.msg_iovlen > 0) {
      mh.msg_iov->iov_base = static_cast<char*>(mh.msg_iov->iov_base) + left;
      mh.msg_iov->iov_len -= left;
    }
  }
  return 0;
}

// A write failed: a vanished peer leaves the endpoint unusable for sending, and what waited for it
// is dropped with it.
int send_failed(Endpoint* e, uint32_t handle, int error) {
  if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) {
    e->send_broken = true;
    endpoint_drop_queue(e);
    log_transport_fault("peer of handle %#x is gone", handle);
    return refuse(EPIPE);
  }
  log_transport_fault("send on handle %#x failed: %s", handle, strerror(error));
  return refuse(error);
}

// Writes the frames mts_send_nb queued, oldest first; without `wait`, only what the socket takes
// now.  0 (errno untouched) or -1 with errno.
int flush_queued(Endpoint* e, bool wait) {
  while (!e->queued.empty()) {
    const std::vector<uint8_t>& front = e->queued.front();
    ssize_t n = send(e->fd, front.data() + e->queued_offset, front.size() - e->queued_offset,
                     MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      return -1;
    }
    e->queued_offset += size_t(n);
    e->queued_bytes -= size_t(n);
    if (e->queued_offset == front.size()) {
      e->queued.pop_front();
      e->queued_offset = 0;
    }
  }
  return 0;
}

// Finds a connected endpoint for sending and checks the destination; the caller holds send_lock.
// Null with *rc set when the send ends here (refused, or nothing to write to).
Endpoint* sending_endpoint(uint32_t handle, const mts_address& dest, Endpoint* e, int* rc) {
  *rc = 0;
  if (e->handle.load(std::memory_order_relaxed) != handle) {
    *rc = refuse(EBADF);
    return nullptr;
  }
  if (e->kind == EndpointKind::listener) {
    *rc = refuse(ENOTCONN);
    return nullptr;
  }
  if (e->kind == EndpointKind::client &&
      (dest.node != e->address.node || dest.sap != e->address.sap)) {
    log_transport_fault("send refused: handle %#x is connected to %#x/%u, not %#x/%u", handle,
                        e->address.node, e->address.sap, dest.node, dest.sap);
    *rc = refuse(EISCONN);
    return nullptr;
  }
  if (e->fd < 0) return nullptr;  // opened without a server: the capture is the only receiver
  if (e->send_broken) {
    *rc = refuse(EPIPE);
    return nullptr;
  }
  return e;
}

int send_on_endpoint(uint32_t handle, const mts_address& dest, iovec* iov, int count) {
  Endpoint* found = endpoint_find(handle);
  if (found == nullptr) return refuse(EBADF);
  std::lock_guard guard(found->send_lock);
  int rc = 0;
  Endpoint* e = sending_endpoint(handle, dest, found, &rc);
  if (e == nullptr) return rc;
  // Frames queued by mts_send_nb go first, so that messages keep their order and never interleave.
  if (flush_queued(e, true) != 0) return send_failed(e, handle, errno);
  if (write_frame(e->fd, iov, count) == 0) return 0;
  return send_failed(e, handle, errno);
}

// Copies the frame's pieces from byte `skip` on into one queued block.
void queue_frame(Endpoint* e, const iovec* iov, int count, size_t skip) {
  std::vector<uint8_t> block;
  for (int i = 0; i < count; ++i) {
    const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
    size_t n = iov[i].iov_len;
    size_t drop = std::min(skip, n);
    skip -= drop;
    block.insert(block.end(), p + drop, p + n);
  }
  e->queued_bytes += block.size();
  e->queued.push_back(std::move(block));
}

int queue_on_endpoint(uint32_t handle, const mts_address& dest, iovec* iov, int count,
                      size_t frame_bytes, size_t limit) {
  Endpoint* found = endpoint_find(handle);
  if (found == nullptr) return refuse(EBADF);
  std::lock_guard guard(found->send_lock);
  int rc = 0;
  Endpoint* e = sending_endpoint(handle, dest, found, &rc);
  if (e == nullptr) return rc;
  if (flush_queued(e, false) != 0) return send_failed(e, handle, errno);
  if (e->queued_bytes + frame_bytes > limit) return refuse(ENOBUFS);
  size_t written = 0;
  if (e->queued.empty()) {
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = size_t(count);
    ssize_t n;
    do {
      n = sendmsg(e->fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return send_failed(e, handle, errno);
    written = n < 0 ? 0 : size_t(n);
  }
  if (written < frame_bytes) queue_frame(e, iov, count, written);
  return 0;
}

// Frames the message behind iov[0] and hands it to the socket, waiting for it (no limit) or
// queueing what the socket does not take now (a limit on the bytes left waiting).  The test hooks
// see it either way.
int offer_frame(uint32_t handle, const mts_address& dest, uint32_t opcode, iovec* iov, int pieces,
                size_t total, const size_t* queue_limit) {
  Frame frame{kFrameMagic, opcode, dest.node, dest.sap, uint32_t(total), 0};
  frame.check = frame_check(frame);
  iov[0] = {&frame, sizeof frame};

  int result = 0;
  int error = 0;
  if (!hooks_send_fault(&result, &error)) {
    result = queue_limit == nullptr ? send_on_endpoint(handle, dest, iov, 1 + pieces)
                                    : queue_on_endpoint(handle, dest, iov, 1 + pieces,
                                                        sizeof frame + total, *queue_limit);
    error = result == 0 ? 0 : errno;
  }
  hooks_capture(handle, dest, opcode, iov + 1, pieces, result, error);
  if (result != 0) {
    errno = error;
    return result;
  }
  hooks_count_accepted();
  return 0;
}

}  // namespace
}  // namespace morva::platform::transport

using namespace morva::platform::transport;

extern "C" int mts_send(uint32_t handle, const mts_address* dest, uint32_t opcode,
                        const void* message, uint32_t length, mts_token* token, int flags,
                        mts_send_desc* desc) {
  hooks_count_send();
  if (token != nullptr) {
    *token = {};
    token->words[0] = kTokenMagic;
    token->words[1] = handle;
    token->words[2] = send_sequence.fetch_add(1, std::memory_order_relaxed);
  }
  if (dest == nullptr || token == nullptr || flags != 0) {
    log_transport_fault("send refused: %s", dest == nullptr    ? "no destination"
                                            : token == nullptr ? "no message token"
                                                               : "unknown flags");
    return refuse(EINVAL);
  }
  iovec iov[1 + MTS_MAX_GATHER];
  size_t total = 0;
  int pieces = collect_pieces(message, length, desc, iov, &total);
  if (pieces < 0) return -1;
  token->words[3] = uint32_t(total);
  return offer_frame(handle, *dest, opcode, iov, pieces, total, nullptr);
}

extern "C" int mts_send_nb(uint32_t handle, const mts_address* dest, uint32_t opcode,
                           const void* message, uint32_t length, size_t queue_limit) {
  hooks_count_send();
  if (dest == nullptr) {
    log_transport_fault("send refused: no destination");
    return refuse(EINVAL);
  }
  iovec iov[2];
  size_t total = 0;
  int pieces = collect_pieces(message, length, nullptr, iov, &total);
  if (pieces < 0) return -1;
  return offer_frame(handle, *dest, opcode, iov, pieces, total, &queue_limit);
}

extern "C" long mts_flush(uint32_t handle) {
  Endpoint* e = endpoint_find(handle);
  if (e == nullptr) return refuse(EBADF);
  std::lock_guard guard(e->send_lock);
  if (e->handle.load(std::memory_order_relaxed) != handle) return refuse(EBADF);
  if (e->fd < 0 || e->queued.empty()) return 0;
  if (flush_queued(e, false) != 0) return send_failed(e, handle, errno);
  return long(e->queued_bytes);
}

extern "C" long mts_queued(uint32_t handle) {
  Endpoint* e = endpoint_find(handle);
  if (e == nullptr) return refuse(EBADF);
  std::lock_guard guard(e->send_lock);
  if (e->handle.load(std::memory_order_relaxed) != handle) return refuse(EBADF);
  return long(e->queued_bytes);
}

extern "C" int mts_drop(uint32_t handle, mts_token* token) {
  hooks_count_drop();
  if (token == nullptr) return refuse(EINVAL);
  (void)handle;
  // Nothing of a send outlives the call, so dropping only retires the token.
  *token = {};
  return 0;
}
