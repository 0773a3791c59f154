// The request envelope and the send step.  Everything lives in the caller's frame: the
// descriptor, the gather list and the token, so concurrent requests share nothing but the
// transport.
#include "requests/envelope.h"

#include <morva/records.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/logging.h"
#include "platform/sys/sysmgr.h"
#include "platform/transport/mts.h"

static_assert(MORVA_ADD_ROUTE_CHUNK ==
              (MORVA_MSG_CEILING - MORVA_BATCH_HDR_SIZE) / MORVA_ROUTE_ADD_REC_SIZE);
static_assert(MORVA_DELETE_ROUTE_CHUNK ==
              (MORVA_MSG_CEILING - MORVA_BATCH_HDR_SIZE) / MORVA_ROUTE_DEL_REC_SIZE);

namespace {

constexpr mts_address kRibServer = {MTS_RIB_NODE, MTS_RIB_SAP};

// The server is gone (EPIPE) or this VDC is standing by: nobody is there to act on the request,
// so the caller is not told to retry.
bool morva_refusal_excused(int saved_errno) {
  const bool active = morva_should_log_error() != 0;
  return saved_errno == EPIPE || !active;
}

void morva_log_send_failure(int saved_errno) {
  char text[128];
  morva_log_msg(&msg_error_MORVA_SEND_TO_ERROR, morva_errno_text(saved_errno, text, sizeof text));
}

int morva_send_step(uint32_t handle, const void* message, uint32_t length, mts_send_desc* desc,
                    morva_send_policy policy) {
  mts_token token{};
  errno = 0;
  const int result = mts_send(handle, &kRibServer, MTS_OPC_MORVA, message, length, &token, 0, desc);
  const int saved_errno = errno;
  mts_drop(handle, &token);

  bool sent = result == 0;
  // A positive result is a refusal the transport does not call a failure.
  if (!sent) sent = morva_refusal_excused(saved_errno) || result > 0;
  if (!sent && policy == morva_send_policy::logged) morva_log_send_failure(saved_errno);
  errno = saved_errno;
  return sent ? 1 : 0;
}

}  // namespace

uint64_t morva_sender_epid() {
  return ksink_get_epid(getpid());
}

void morva_fill_hdr(morva_msg_hdr* hdr, uint16_t minor) {
  hdr->major = MORVA_REQ_MAJOR;
  hdr->minor = minor;
  hdr->pid = static_cast<uint32_t>(getpid());
  hdr->epid = morva_sender_epid();
  brix_sys_mclock_get(hdr->stamp);
}

int morva_send_block(uint32_t handle, const void* message, uint32_t length,
                     morva_send_policy policy) {
  mts_send_desc desc{};
  desc.words[0] = 1;
  return morva_send_step(handle, message, length, &desc, policy);
}

int morva_send_pieces(uint32_t handle, const void* fixed, size_t fixed_length, const void* records,
                      size_t records_length, morva_send_policy policy) {
  const mts_gather_entry gather[2] = {{fixed, fixed_length}, {records, records_length}};
  mts_send_desc desc{};
  desc.words[0] = 1;
  desc.gather = gather;
  desc.gather_count = 2;
  return morva_send_step(handle, nullptr, 0, &desc, policy);
}

int morva_send_chunked(uint32_t handle, morva_batch_hdr* batch, uint32_t record_size,
                       const void* records, uint32_t count) {
  const uint32_t chunk_max = (MORVA_MSG_CEILING - MORVA_BATCH_HDR_SIZE) / record_size;
  const auto* piece = static_cast<const uint8_t*>(records);
  uint32_t remaining = count;
  while (remaining != 0) {
    // Sizes in 64 bits: a count of tens of millions of records must not wrap into a small
    // message length and send the wrong records.
    const uint64_t whole = uint64_t{remaining} * record_size + MORVA_BATCH_HDR_SIZE;
    const uint32_t in_message = whole > MORVA_MSG_CEILING ? chunk_max : remaining;
    remaining -= in_message;
    batch->count = in_message;
    const size_t piece_length = size_t{in_message} * record_size;
    if (!morva_send_pieces(handle, batch, sizeof *batch, piece, piece_length,
                           morva_send_policy::logged)) {
      return 0;
    }
    piece += piece_length;
  }
  return 1;
}
