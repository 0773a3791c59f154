// mts_recv: read exactly one frame and hand over its message whole, or say why not.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/transport/endpoint_table.h"
#include "platform/transport/frame.h"
#include "platform/transport/mts.h"
#include "platform/transport/receive_checks.h"
#include "platform/transport/transport_hooks.h"

namespace morva::platform::transport {
namespace {

class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}

  bool started() const { return deadline_ms_ >= 0; }

  // Reads exactly n bytes.  0 on success; otherwise -1 with errno, EPIPE for an orderly close
  // before the message began and ECONNRESET for a close inside it.
  int read_exact(void* buffer, size_t n) {
    auto* p = static_cast<char*>(buffer);
    while (n > 0) {
      if (started() && wait_readable() != 0) return -1;
      ssize_t got = recv(fd_, p, n, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (got == 0) return refuse(started() ? ECONNRESET : EPIPE);
      if (!started()) deadline_ms_ = message_deadline_ms();
      p += got;
      n -= size_t(got);
    }
    return 0;
  }

  int discard(size_t n) {
    char sink[4096];
    while (n > 0) {
      size_t piece = n < sizeof sink ? n : sizeof sink;
      if (read_exact(sink, piece) != 0) return -1;
      n -= piece;
    }
    return 0;
  }

 private:
  int wait_readable() {
    for (;;) {
      int64_t left = deadline_ms_ - now_ms();
      if (left <= 0) return refuse(ETIMEDOUT);
      pollfd pfd{fd_, POLLIN, 0};
      int rc = poll(&pfd, 1, int(left));
      if (rc > 0) return 0;
      if (rc == 0) return refuse(ETIMEDOUT);
      if (errno != EINTR) return -1;
    }
  }

  int fd_;
  int64_t deadline_ms_ = -1;
};

// Reads one frame; marks the endpoint broken when the stream can no longer be trusted.
int receive_frame(Endpoint* e, uint32_t handle, mts_recv_info* info, void* buffer,
                  uint32_t capacity) {
  FrameReader reader(e->fd);
  Frame frame{};
  if (reader.read_exact(&frame, sizeof frame) != 0) {
    int error = errno;
    if (e->handle.load() != handle) return refuse(EBADF);
    if (error != EPIPE) {
      e->recv_broken = true;
      log_cut_short(handle, nullptr, error);
    }
    return refuse(error);
  }
  if (int refusal = frame_refusal(handle, frame, e->peer, info); refusal != 0) {
    e->recv_broken = true;
    return refuse(refusal);
  }
  bool fits = frame.length <= capacity;
  int rc = fits ? reader.read_exact(buffer, frame.length) : reader.discard(frame.length);
  if (rc != 0) {
    int error = errno;
    if (e->handle.load() != handle) return refuse(EBADF);
    e->recv_broken = true;
    log_cut_short(handle, &frame, error);
    return refuse(error);
  }
  if (!fits) {
    log_dropped(handle, frame.length, capacity);
    return refuse(EMSGSIZE);
  }
  return 0;
}

}  // namespace
}  // namespace morva::platform::transport

using namespace morva::platform::transport;

extern "C" int mts_recv(uint32_t handle, mts_recv_info* info, void* buffer, uint32_t capacity) {
  std::unique_lock<std::mutex> guard;
  Endpoint* e = receiving_endpoint(handle, info, buffer, capacity, &guard);
  if (e == nullptr) return -1;
  // A message mts_recv_nb has begun must be finished by it, or the stream loses its place.
  if (e->partial_deadline_ms >= 0) return refuse(EBUSY);
  return receive_frame(e, handle, info, buffer, capacity);
}
