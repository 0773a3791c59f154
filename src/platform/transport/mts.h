// Message transport (MTS): one mts_send is one framed message to the RIB server over a Unix
// socket in the VDC's runtime directory.  Result 0 = accepted; nonzero = refused with errno set
// (EPIPE when the server is gone; never a SIGPIPE).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

#define MTS_NO_HANDLE 0xFFFFFFFFu
#define MTS_RIB_NODE 0xFE000000u
#define MTS_RIB_SAP 257u
#define MTS_OPC_MORVA 0xD001u

typedef struct mts_address {
  uint32_t node;
  uint32_t sap;
} mts_address;

// Filled by mts_send, released by mts_drop; lives in the sender's frame.
typedef struct mts_token {
  uint32_t words[7];
} mts_token;
static_assert(sizeof(mts_token) == 28, "a message token is 28 bytes");

// One piece of a gather send.  Native widths: a 64-bit process passes real addresses.
typedef struct mts_gather_entry {
  const void *address;
  size_t length;
} mts_gather_entry;

// Zero except: words[0] = 1; for a gather send, gather = the list and gather_count = 2.
typedef struct mts_send_desc {
  uint32_t words[6];
  const mts_gather_entry *gather;
  uint32_t gather_count;
  uint32_t reserved[13];
} mts_send_desc;
static_assert(sizeof(mts_send_desc) == 88, "a send descriptor is the 80 bytes plus a wide pointer");

int mts_send(uint32_t handle, const mts_address *dest, uint32_t opcode, const void *message,
             uint32_t length, mts_token *token, int flags, mts_send_desc *desc);
int mts_drop(uint32_t handle, mts_token *token);

uint32_t mts_options_get(uint32_t handle, uint32_t opcode);
int mts_options_set(uint32_t handle, uint32_t opcode, uint32_t options);

// Writes 0 into *active when this VDC is not the active one; leaves it alone otherwise.
int vdc_mine_active(int *active);

}  // extern "C"
