// The redistribution filter: may a client take a prefix's path, and with which attributes.
#include <morva/morva.h>

#include "core/reader_lock.h"
#include "redist/path_select.h"

using namespace morva::redist;

namespace {

// The unicast best paths first; the multicast ones only when the unicast list showed no
// candidate at all (held candidates end the search).
const morva_nh* morva_select_redist_path(const morva_pib* client, const morva_rte* route,
                                         uint32_t* flags_out) {
  const morva_nh* nh = select_by_redist_mask(client, route->paths, route->best_count, flags_out);
  if (nh || *flags_out) return nh;
  return select_by_redist_mask(client, route->mpaths, route->mbest_count, flags_out);
}

void morva_fill_redist_info(const morva_pib* client, uint32_t table_id, const uint8_t* addr,
                            uint32_t length, const morva_nh* nh, morva_redist_info* info) {
  fill_path_info(table_id, addr, length, nh, info);
  const morva_nib* nib = owner_nib(nh);
  info->distance = nh->distance;
  info->owner = morva_ptr_link(owner_pib(nh));
  // The selection admitted the client, so its index is 1..32.
  info->client_byte = nib->client_bytes[client->client_index - 1];
  info->path_flag15 = (nh->flags & MORVA_NH_FLAG_REPORTED) ? 1 : 0;
}

}  // namespace

extern "C" {

MORVA_API int morva_do_redist_route(const morva_pib* client, uint32_t table_id, const uint8_t* addr,
                                    uint32_t length, morva_redist_info* info, uint32_t* flags_out) {
  if (!morva_api || !flags_out || !client) return 0;
  *flags_out = 0;
  morva::reader_bracket bracket;
  if (!morva_get_nib_by_tid(client, table_id)) return 0;
  const morva_rte* route = morva_get_route(table_id, addr, length);
  if (!route) return 0;
  const morva_nh* nh = morva_select_redist_path(client, route, flags_out);
  if (!nh) return *flags_out ? 1 : 0;
  const morva_rte_nib* contribution = morva_get_rte_nib_for_nh(route, nh);
  if (!contribution || !info) return 1;
  morva_fill_redist_info(client, table_id, addr, length, nh, info);
  return copy_attr_tlvs(contribution, info) ? 1 : 0;
}

}  // extern "C"
