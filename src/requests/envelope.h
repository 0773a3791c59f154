// What every request shares: the common header, the send step that hands one message to the
// transport and decides whether its outcome counts as sent, excused or failed, and the split of
// large record batches into messages under the transport's ceiling.
#pragma once

#include <morva/layout.h>

#include <cstddef>
#include <cstdint>

// How a failed send is reported: quiet requests only return 0, logged ones first raise
// SEND_TO_ERROR with the transport's error text.
enum class morva_send_policy { quiet, logged };

// The sending process's endpoint id, widened as every body carries it.
uint64_t morva_sender_epid();

// Writes major, minor, pid, epid and the clock stamp.
void morva_fill_hdr(morva_msg_hdr* hdr, uint16_t minor);

// One contiguous message.  1 = sent or excused, 0 = failed; errno holds the transport's error
// number afterwards in every case.
int morva_send_block(uint32_t handle, const void* message, uint32_t length,
                     morva_send_policy policy);

// One message in two pieces, `fixed` first, delivered as one; the records are not copied.
int morva_send_pieces(uint32_t handle, const void* fixed, size_t fixed_length, const void* records,
                      size_t records_length, morva_send_policy policy);

// Sends `count` records of `record_size` bytes from `records` behind copies of *batch (whose
// count field it sets per message), as many messages as the ceiling needs, logged policy.
// Stops at the first failed message.  A count of 0 sends nothing and succeeds.
int morva_send_chunked(uint32_t handle, morva_batch_hdr* batch, uint32_t record_size,
                       const void* records, uint32_t count);
