// Every request is checked whole before the server acts on it: the transport opcode, the header,
// the length its type requires (and the record count that length implies), names that must end
// within their field, the sender (the header must name the process the socket's credentials
// prove), and the client it acts for (one that very process registered).  A refusal is logged
// here; the caller traces it and leaves the RIB untouched.
#pragma once

#include <morva/layout.h>

#include <cstdint>

#include "daemon/client_registry.h"
#include "platform/transport/mts.h"

namespace morva::server {

struct CheckedRequest {
  bool accepted = false;
  bool drop_connection = false;  // the peer lied about who it is
  const char* reason = nullptr;  // why it was refused
  bool have_header = false;
  morva_msg_hdr hdr{};
  uint32_t client = 0;  // the PIB address the request acts for; 0 when it names none
  uint32_t count = 0;   // records (or clients) the request carries
};

// The name of a request type, for traces; "unknown" for types the server does not take.
const char* request_name(uint16_t minor);

// The bytes a request type needs before any records: its whole size for a fixed-size type, its
// fixed part for a batch or a register request; 0 for types the server does not take.
uint32_t request_fixed_size(uint16_t minor);

// `peer_start` is the start time of the connected process as the server read it when the
// connection was accepted (0 when unknown); `peer_own_pid` the pid that process knows itself by,
// which its headers carry (0: the same as the server sees).
CheckedRequest check_request(const uint8_t* message, const mts_recv_info& info,
                             ClientRegistry& registry, uint64_t peer_start = 0,
                             pid_t peer_own_pid = 0);

}  // namespace morva::server
