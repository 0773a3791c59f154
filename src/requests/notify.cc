// Notification subscriptions, their withdrawal and acknowledgements.  All go out as one
// contiguous message under the quiet policy.
#include <morva/morva.h>

#include <cstring>

#include "client/client_table.h"
#include "platform/sys/sysmgr.h"
#include "requests/envelope.h"
#include "view/shared_names.h"

namespace {

// A null name passes, because it means that the request carries no name.
bool morva_name_too_long(const char* name) {
  return name != nullptr && !morva_name_fits(name);
}

// Builds and sends the message for both subscribing and withdrawing; minor tells the two apart.
// The result is that of morva_send_block, so 1 also covers a send that was excused.
int morva_send_notify(uint16_t minor, const morva_pib* client, uint32_t key, const char* name,
                      uint8_t kinds, uint32_t param) {
  // A name that does not fit refuses the whole request before anything is built or sent.
  if (morva_name_too_long(name)) return 0;
  // Zero-initialising the request matters for a null name: the copy below is then skipped and the
  // name field goes out as zeros.
  morva_notify_req req{};
  morva_fill_hdr(&req.hdr, minor);
  req.client = morva_ptr_link(client);
  req.key = key;
  req.kinds = kinds;
  req.param = param;
  req.sender_epid = morva_sender_epid();
  if (name) ksink_strcpy(req.name, name, sizeof req.name);
  return morva_send_block(morva_client_handle(req.client), &req, sizeof req,
                          morva_send_policy::quiet);
}

// Shared gate of the subscription calls: it checks the library state and the client, then goes
// through the exported morva_api_process_notify_request and reduces its result to 0 or 1.
int morva_notify_kinds(morva_pib* client, uint32_t key, const char* name, uint32_t kinds,
                       uint32_t param) {
  if (morva_api == 0 || client == nullptr) return 0;
  return morva_api_process_notify_request(client, key, name, kinds, param) ? 1 : 0;
}

}  // namespace

extern "C" {

MORVA_API int morva_api_process_notify_request(morva_pib* client, uint32_t key, const char* name,
                                               uint32_t kinds, uint32_t param) {
  // The request holds the kinds in one byte, so bits above the low eight do not travel.
  return morva_send_notify(MORVA_REQ_NOTIFY, client, key, name, static_cast<uint8_t>(kinds), param);
}

MORVA_API int morva_notify_request(morva_pib* client, uint32_t key, const char* name,
                                   uint32_t param) {
  // Key 0 is refused for best-route subscriptions here; the backup, aged and combined calls pass
  // it on.
  if (key == 0) return 0;
  return morva_notify_kinds(client, key, name, MORVA_NOTIFY_BEST, param);
}

MORVA_API int morva_notify_request_backup_route(morva_pib* client, uint32_t key, const char* name,
                                                uint32_t param) {
  return morva_notify_kinds(client, key, name, MORVA_NOTIFY_BACKUP, param);
}

MORVA_API int morva_notify_request_aged_route(morva_pib* client, uint32_t key, const char* name,
                                              uint32_t param) {
  return morva_notify_kinds(client, key, name, MORVA_NOTIFY_AGED, param);
}

MORVA_API int morva_notify_request_best_backup_aged_routes(morva_pib* client, uint32_t key,
                                                           const char* name, uint32_t selection,
                                                           uint32_t param) {
  // Bits outside the three known kinds are dropped. A selection with none of them gives kinds 0,
  // and the request is still sent.
  const uint32_t kinds = selection & (MORVA_NOTIFY_BEST | MORVA_NOTIFY_BACKUP | MORVA_NOTIFY_AGED);
  return morva_notify_kinds(client, key, name, kinds, param);
}

MORVA_API int morva_denotify_request(morva_pib* client, uint32_t key, const char* name) {
  if (morva_api == 0 || client == nullptr) return 0;
  // A withdrawal names no kinds, so both kinds and param go out as 0.
  return morva_send_notify(MORVA_REQ_DENOTIFY, client, key, name, 0, 0);
}

// Sends an acknowledgement built from the caller's block. A nonzero kind selects
// MORVA_REQ_NOTIFY_ACK, zero selects MORVA_REQ_NOTIFY_ACK_OTHER.
MORVA_API int morva_send_notify_ack(const morva_notify_ack* block, int kind) {
  if (morva_api == 0 || block == nullptr) return 0;
  morva_notify_ack ack;
  // The block is const, so the header and sender id are filled in on a local copy; the other
  // fields go out as the caller set them.
  memcpy(&ack, block, sizeof ack);
  morva_fill_hdr(&ack.hdr, kind != 0 ? MORVA_REQ_NOTIFY_ACK : MORVA_REQ_NOTIFY_ACK_OTHER);
  // The handle comes from the client link inside the block, since this call receives no PIB
  // pointer.
  const uint32_t handle = morva_client_handle(ack.client);
  ack.sender_epid = morva_sender_epid();
  return morva_send_block(handle, &ack, sizeof ack, morva_send_policy::quiet);
}

}  // extern "C"
