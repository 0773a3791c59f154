// The process's table of transport endpoints.  A handle names a slot and the generation of its
// current use, so a handle kept after mts_close can never reach the endpoint that reuses the slot.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/transport/frame.h"
#include "platform/transport/mts.h"

namespace morva::platform::transport {

// The transport's calls fail as -1 with errno set.
inline int refuse(int error) {
  errno = error;
  return -1;
}

enum class EndpointKind : uint8_t { client, accepted, listener };

struct OptionEntry {
  uint32_t opcode;
  uint16_t bits;
  bool used;
};

constexpr uint32_t kOptionOpcodes = 8;

struct Endpoint {
  // The handle now naming this slot; 0 while the slot is free or being closed.  Every operation
  // re-checks it under the lock it holds, which is what makes a concurrent close safe.
  std::atomic<uint32_t> handle{0};
  std::mutex send_lock;  // serialises senders (whole frames never interleave) and guards fd
  std::mutex recv_lock;  // one reader or acceptor at a time
  std::mutex options_lock;
  EndpointKind kind = EndpointKind::client;
  int fd = -1;            // -1 for an endpoint opened in capture-only mode
  mts_address address{};  // destination of a client, local address of a listener
  bool have_peer = false;
  mts_peer peer{};
  bool send_broken = false;  // guarded by send_lock
  bool recv_broken = false;  // guarded by recv_lock
  // The message mts_recv_nb is assembling, guarded by recv_lock.  The body is kept here only
  // when it had not all arrived; a message that is all there goes straight to the caller's buffer.
  Frame partial_frame{};
  uint32_t partial_header = 0;  // header bytes received
  uint32_t partial_got = 0;     // body bytes received (kept, or discarded when too long)
  bool partial_kept = false;    // the body so far is in partial_body
  // Room for one kept message, reused while the peer's messages keep arriving in pieces.  Never
  // initialised, so its pages cost memory only as far as a peer has actually sent.
  std::unique_ptr<uint8_t[]> partial_body;
  size_t partial_room = 0;
  int64_t partial_deadline_ms = -1;  // -1: no message begun
  // Frames mts_send_nb accepted and the socket has not taken yet, guarded by send_lock.
  std::deque<std::vector<uint8_t>> queued;
  size_t queued_offset = 0;  // bytes of the front frame already written
  size_t queued_bytes = 0;   // unwritten bytes in all
  dev_t socket_dev = 0;      // the listener's socket file, so close removes only its own
  ino_t socket_ino = 0;
  char socket_path[108] = {};
  OptionEntry options[kOptionOpcodes] = {};
};

// Forgets the message mts_recv_nb was assembling, keeping the room for the next one.  The caller
// holds recv_lock.
inline void endpoint_forget_partial(Endpoint* e) {
  e->partial_frame = {};
  e->partial_header = 0;
  e->partial_got = 0;
  e->partial_kept = false;
  e->partial_deadline_ms = -1;
}

// Frees the room kept for a message that comes in pieces.  The caller holds recv_lock.
inline void endpoint_release_room(Endpoint* e) {
  e->partial_body.reset();
  e->partial_room = 0;
}

// Drops every frame mts_send_nb queued and frees their memory.  The caller holds send_lock.
inline void endpoint_drop_queue(Endpoint* e) {
  std::deque<std::vector<uint8_t>>().swap(e->queued);
  e->queued_offset = 0;
  e->queued_bytes = 0;
}

// Forgets a half-received message and every unwritten frame, and frees their memory.  The caller
// holds both recv_lock and send_lock.
inline void endpoint_clear_streams(Endpoint* e) {
  endpoint_forget_partial(e);
  endpoint_release_room(e);
  endpoint_drop_queue(e);
}

// Reserves a free slot and returns it with its new handle (not yet published in slot->handle);
// null when the table is full.
Endpoint* endpoint_reserve(uint32_t* handle);

// Publishes a reserved slot under its handle; from then on lookups find it.
void endpoint_publish(Endpoint* endpoint, uint32_t handle);

// Returns a slot to the free list; its handle must already read 0.
void endpoint_release(Endpoint* endpoint);

// The endpoint a handle names now, or null.  The caller re-checks endpoint->handle under the lock
// it takes before relying on the slot.
Endpoint* endpoint_find(uint32_t handle);

}  // namespace morva::platform::transport
