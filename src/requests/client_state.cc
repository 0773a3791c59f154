// Client state: convergence signals, the stale time and the aged-route interval.
#include <morva/morva.h>

#include <cstring>

#include "client/client_table.h"
#include "core/logging.h"
#include "core/reader_lock.h"
#include "platform/sys/sysmgr.h"
#include "requests/envelope.h"

namespace {

// `name` is either the caller's 33-byte field, copied whole, or null for the sending client's
// own name, read from its PIB.
int morva_send_convergence(uint16_t minor, uint32_t table_id, const morva_pib* client,
                           const char* name) {
  morva_convergence_req req{};
  req.table_id = table_id;
  req.client = morva_ptr_link(client);
  req.sender_epid = morva_sender_epid();
  if (name) {
    memcpy(req.name, name, sizeof req.name);
  } else {
    ksink_strcpy(req.name, client->name, sizeof req.name);
  }
  morva_fill_hdr(&req.hdr, minor);
  return morva_send_block(morva_client_handle(req.client), &req, sizeof req,
                          morva_send_policy::quiet);
}

// Whether the named client has signalled convergence in the table.  "all" names no client: the
// table is looked up and nothing it holds could answer for every client, so the answer is 0.
bool morva_has_converged(uint32_t table_id, const char* name) {
  if (strcmp(name, "all") == 0) {
    (void)morva_get_tib_by_tid(table_id);
    return false;
  }
  const morva_pib* pib = morva_get_pib(name);
  if (pib == nullptr) return false;
  const morva_nib* nib = morva_get_nib_by_tid(pib, table_id);
  return nib != nullptr && (nib->flags & MORVA_NIB_FLAG_CONVERGED) != 0;
}

}  // namespace

extern "C" {

MORVA_API int morva_clt_req_convergence_nfy(uint32_t table_id, morva_pib* client,
                                            const char* name) {
  if (table_id == 0 || client == nullptr || name == nullptr) return 0;
  return morva_send_convergence(MORVA_REQ_CONVERGENCE_NFY, table_id, client, name);
}

MORVA_API int morva_clt_set_converged(uint32_t table_id, morva_pib* client) {
  if (table_id == 0 || client == nullptr) return 0;
  return morva_send_convergence(MORVA_REQ_CONVERGED, table_id, client, nullptr);
}

MORVA_API int morva_clt_set_converged_all(morva_pib* client) {
  if (client == nullptr) return 0;
  return morva_send_convergence(MORVA_REQ_CONVERGED_ALL, 0, client, nullptr);
}

MORVA_API int morva_set_pib_stale_time(morva_pib* client, uint32_t stale_time) {
  if (client == nullptr || stale_time == 0) return 0;
  morva_stale_time_req req{};
  morva_fill_hdr(&req.hdr, MORVA_REQ_STALE_TIME);
  ksink_strcpy(req.name, client->name, sizeof req.name);
  req.client = morva_ptr_link(client);
  req.sender_epid = morva_sender_epid();
  req.stale_time = stale_time;
  return morva_send_block(morva_client_handle(req.client), &req, sizeof req,
                          morva_send_policy::logged);
}

MORVA_API int morva_set_aged_route_interval(morva_pib* client, int32_t interval) {
  if (morva_api == 0) return 0;
  if (interval < MORVA_AGED_RT_INTERVAL_MIN || interval > MORVA_AGED_RT_INTERVAL_MAX) return 0;
  morva_trace("New AgedRt interval %ld", static_cast<long>(interval));
  morva_aged_rt_interval_req req{};
  morva_fill_hdr(&req.hdr, MORVA_REQ_AGED_RT_INTERVAL);
  req.interval = interval;
  // The message names no client; the client only chooses the handle it goes out on.
  return morva_send_block(morva_client_handle(morva_ptr_link(client)), &req, sizeof req,
                          morva_send_policy::logged);
}

MORVA_API int morva_clt_is_converged(uint32_t table_id, const char* name) {
  if (morva_api == 0 || name == nullptr) return 0;
  // One bracket around both lookups, so the server cannot free the PIB before its NIB is read.
  morva::reader_bracket bracket;
  return morva_has_converged(table_id, name) ? 1 : 0;
}

}  // extern "C"
