// The process's table of transport endpoints.  A handle names a slot and the generation of its
// current use, so a handle kept after mts_close can never reach the endpoint that reuses the slot.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/transport/mts.h"

namespace morva::platform::transport {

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
  int fd = -1;  // -1 for an endpoint opened in capture-only mode
  mts_address address{};  // destination of a client, local address of a listener
  bool have_peer = false;
  mts_peer peer{};
  bool send_broken = false;  // guarded by send_lock
  bool recv_broken = false;  // guarded by recv_lock
  dev_t socket_dev = 0;      // the listener's socket file, so close removes only its own
  ino_t socket_ino = 0;
  char socket_path[108] = {};
  OptionEntry options[kOptionOpcodes] = {};
};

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
