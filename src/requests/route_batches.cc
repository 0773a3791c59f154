// Route and RNH batches.  The library never looks inside the caller's records: it puts the batch
// header in front and lets the transport gather header and records into one message.
#include <morva/morva.h>
#include <morva/records.h>

#include "client/client_table.h"
#include "requests/envelope.h"

namespace {

bool morva_batch_args_ok(const morva_pib* client, const void* buf) {
  return morva_api != 0 && client != nullptr && buf != nullptr;
}

// Every message of one batch carries the same header; only `count` changes.  buf_addr is the
// low half of the caller's buffer address: the server treats it as an opaque tag of the batch.
void morva_fill_batch_hdr(morva_batch_hdr* batch, uint16_t minor, const morva_pib* client,
                          const void* buf, uint32_t count, uint32_t aux) {
  *batch = morva_batch_hdr{};
  morva_fill_hdr(&batch->hdr, minor);
  batch->client = morva_ptr_link(client);
  batch->buf_addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buf));
  batch->sender_epid = morva_sender_epid();
  batch->count = count;
  batch->aux = aux;
}

int morva_send_route_batch(uint16_t minor, uint32_t record_size, const morva_pib* client,
                           const void* buf, uint32_t count, uint32_t aux) {
  if (!morva_batch_args_ok(client, buf)) return 0;
  morva_batch_hdr batch;
  morva_fill_batch_hdr(&batch, minor, client, buf, count, aux);
  const uint32_t handle = morva_client_handle(batch.client);
  return morva_send_chunked(handle, &batch, record_size, buf, count);
}

// One message whatever its size: a batch the transport cannot carry is refused by it.
int morva_send_single_batch(uint16_t minor, const morva_pib* client, const void* buf,
                            uint32_t count, size_t length, uint32_t aux) {
  morva_batch_hdr batch;
  morva_fill_batch_hdr(&batch, minor, client, buf, count, aux);
  const uint32_t handle = morva_client_handle(batch.client);
  return morva_send_pieces(handle, &batch, sizeof batch, buf, length, morva_send_policy::logged);
}

int morva_send_rnh_batch(uint16_t minor, const morva_pib* client, const void* buf, uint32_t count,
                         uint32_t aux) {
  if (!morva_batch_args_ok(client, buf)) return 0;
  return morva_send_single_batch(minor, client, buf, count, size_t{count} * MORVA_RNH_REC_SIZE,
                                 aux);
}

int morva_send_delete_all(uint16_t minor, const morva_pib* client, uint32_t aux) {
  if (morva_api == 0 || client == nullptr) return 0;
  morva_delete_all_req req{};
  morva_fill_hdr(&req.hdr, minor);
  req.client = morva_ptr_link(client);
  req.sender_epid = morva_sender_epid();
  req.aux = aux;
  return morva_send_block(morva_client_handle(req.client), &req, sizeof req,
                          morva_send_policy::logged);
}

}  // namespace

extern "C" {

MORVA_API int morva_add_route_buf(morva_pib* client, const void* buf, uint32_t count,
                                  uint32_t aux) {
  return morva_send_route_batch(MORVA_REQ_ADD_ROUTES, MORVA_ROUTE_ADD_REC_SIZE, client, buf, count,
                                aux);
}

MORVA_API int morva_delete_route_buf(morva_pib* client, const void* buf, uint32_t count,
                                     uint32_t aux) {
  return morva_send_route_batch(MORVA_REQ_DELETE_ROUTES, MORVA_ROUTE_DEL_REC_SIZE, client, buf,
                                count, aux);
}

MORVA_API int morva_add_rnh_buf(morva_pib* client, const void* buf, uint32_t count, uint32_t aux) {
  return morva_send_rnh_batch(MORVA_REQ_ADD_RNHS, client, buf, count, aux);
}

MORVA_API int morva_delete_rnh_buf(morva_pib* client, const void* buf, uint32_t count,
                                   uint32_t aux) {
  return morva_send_rnh_batch(MORVA_REQ_DELETE_RNHS, client, buf, count, aux);
}

MORVA_API int morva_delete_all_rnhs(morva_pib* client, uint32_t aux) {
  return morva_send_delete_all(MORVA_REQ_DELETE_ALL_RNHS, client, aux);
}

MORVA_API int morva_delete_all_routes(morva_pib* client, uint32_t aux) {
  return morva_send_delete_all(MORVA_REQ_DELETE_ALL_ROUTES, client, aux);
}

MORVA_API int morva_modify_routes(morva_pib* client, const void* buf, uint32_t count,
                                  uint32_t length, uint32_t aux) {
  if (!morva_batch_args_ok(client, buf) || count == 0 || length == 0) return 0;
  return morva_send_single_batch(MORVA_REQ_MODIFY_ROUTES, client, buf, count, length, aux);
}

}  // extern "C"
