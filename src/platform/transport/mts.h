// Message transport (MTS): one mts_send is one framed message to the RIB server over a Unix
// socket in the VDC's runtime directory.  Result 0 = accepted; nonzero = refused with errno set
// (EPIPE when the server is gone; never a SIGPIPE).
//
// A handle is a small 32-bit number naming a process-local endpoint: a client connection opened
// with mts_open, a listening endpoint from mts_listen, or a connection the listener accepted.
// Every call may be made from any thread; sends on one handle are serialised so that messages
// never interleave.
#pragma once

#include <morva/transport.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

extern "C" {

#define MTS_OPC_MORVA 0xD001u

// The largest message the transport carries, its own framing not counted.  It is the largest
// request the library builds, so anything larger is refused whole with EMSGSIZE.
#define MTS_MAX_MESSAGE 972920u

// At most this many pieces in one gather send.
#define MTS_MAX_GATHER 8u

// MTS_NO_HANDLE, the RIB server's address, mts_address, mts_open and mts_close are in the public
// transport header.  mts_close closes any handle; closing a listener removes its socket file.

// Filled by mts_send, released by mts_drop; lives in the sender's frame.
typedef struct mts_token {
  uint32_t words[7];
} mts_token;
static_assert(sizeof(mts_token) == 28, "a message token is 28 bytes");

// One piece of a gather send.  Native widths: a 64-bit process passes real addresses.
typedef struct mts_gather_entry {
  const void* address;
  size_t length;
} mts_gather_entry;

// Zero except: words[0] = 1; for a gather send, gather = the list and gather_count = 2.
typedef struct mts_send_desc {
  uint32_t words[6];
  const mts_gather_entry* gather;
  uint32_t gather_count;
  uint32_t reserved[13];
} mts_send_desc;
static_assert(sizeof(mts_send_desc) == 88, "a send descriptor is the 80 bytes plus a wide pointer");

// Sends one message: either the contiguous block (message, length) or, when desc carries a gather
// list, its pieces joined in order (message must then be null and length 0).  flags must be 0.
// Errors: EBADF unknown or closed handle; EINVAL bad arguments; EMSGSIZE more than
// MTS_MAX_MESSAGE bytes; EISCONN dest is not the handle's destination; EPIPE the peer is gone.
int mts_send(uint32_t handle, const mts_address* dest, uint32_t opcode, const void* message,
             uint32_t length, mts_token* token, int flags, mts_send_desc* desc);
int mts_drop(uint32_t handle, mts_token* token);

// Option bits (16 used) per handle and opcode.  An unknown handle reads as 0 with errno EBADF.
uint32_t mts_options_get(uint32_t handle, uint32_t opcode);
// 0 on success; -1 with errno EBADF (unknown handle), EINVAL (bits beyond 16) or ENOSPC (too
// many distinct opcodes on one handle).
int mts_options_set(uint32_t handle, uint32_t opcode, uint32_t options);

// Writes 0 into *active when this VDC is not the active one; leaves it alone otherwise.
int vdc_mine_active(int* active);

// ---- Calls for the transport's owners: the server, the tools and the tests. ----

// What a connection knows of the process at its other end (SO_PEERCRED at connect time).
typedef struct mts_peer {
  pid_t pid;
  uid_t uid;
  gid_t gid;
} mts_peer;

// What mts_recv tells about the message it delivered.
typedef struct mts_recv_info {
  uint32_t opcode;
  mts_address dest;
  uint32_t length;  // the message's length, also when it was too long for the buffer
  mts_peer peer;
} mts_recv_info;

// Listens at local in this VDC.  A socket file left by an endpoint that is gone is replaced; a
// live listener gives EADDRINUSE.
int mts_listen(const mts_address* local, uint32_t* handle);

// Accepts one connection on a listening handle (blocks); peer may be null.
int mts_accept(uint32_t listen_handle, uint32_t* handle, mts_peer* peer);

// Receives one whole message into buffer.  Blocks until a message begins; once it has begun the
// rest must follow promptly.  -1 with errno: EPIPE the peer closed between messages; ECONNRESET
// it closed inside one; EMSGSIZE the message does not fit the buffer (it is consumed and lost,
// info->length says how long it was) or exceeds MTS_MAX_MESSAGE (the connection is then
// unusable); EPROTO not a frame of this transport; ETIMEDOUT the rest of a message did not come.
int mts_recv(uint32_t handle, mts_recv_info* info, void* buffer, uint32_t capacity);

// Receives without waiting, for an owner that serves many connections from one thread: takes what
// the socket holds of the message in progress and keeps it on the handle between calls.  1: a
// whole message has arrived (info filled); 0: it is not complete yet (nothing delivered); -1 with
// errno as mts_recv, ETIMEDOUT once a message begun more than the message timeout ago is still
// not whole.  With message null the message is copied into buffer; otherwise *message says where
// it is: buffer, or the handle's own copy of a message that came in pieces, valid until the next
// receive on the handle or its close.  A message begun here must be finished here: mts_recv then
// refuses with EBUSY.
int mts_recv_nb(uint32_t handle, mts_recv_info* info, void* buffer, uint32_t capacity,
                const void** message);

// Milliseconds left before the message mts_recv_nb has begun on handle times out (0: overdue),
// or -1 when none has begun (errno EBADF for an unknown handle).
int mts_recv_time_left(uint32_t handle);

// Sends one contiguous message without waiting: what the socket does not take now is queued on
// the handle, in order, and written by later calls.  The message is accepted only when it and
// everything already waiting fit in queue_limit bytes (frames counted); otherwise -1 with ENOBUFS
// and nothing of it is sent.  Other errors as mts_send.  A later mts_send on the handle first
// writes what waits, waiting for it.
int mts_send_nb(uint32_t handle, const mts_address* dest, uint32_t opcode, const void* message,
                uint32_t length, size_t queue_limit);

// Writes what mts_send_nb queued as far as the socket takes it now.  The bytes still waiting, or
// -1 with errno (EPIPE: the peer is gone and what waited is dropped).
long mts_flush(uint32_t handle);

// The bytes mts_send_nb queued on handle and not yet written, or -1 with EBADF.
long mts_queued(uint32_t handle);

// The credentials of the handle's peer; ENOTCONN for a listener or an unconnected endpoint.
int mts_peer_of(uint32_t handle, mts_peer* peer);

// The socket behind a handle, for poll(2) readiness only; -1 with EBADF when there is none.
int mts_handle_fd(uint32_t handle);

// The socket path of an address in this VDC, NUL-terminated; -1 with ENAMETOOLONG or ENOENT.
int mts_socket_path(const mts_address* address, char* path, size_t size);

}  // extern "C"
