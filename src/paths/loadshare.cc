// Load-share selection: the path the forwarding plane gives a flow, and what callers learn of it.
#include <morva/morva.h>

#include <cstring>

#include "core/reader_lock.h"
#include "paths/path_common.h"
#include "platform/hash/loadshare_hash.h"
#include "platform/ipv4/tarn.h"
#include "view/table_cache.h"

using morva::paths::entry_nh;
using morva::paths::entry_via;
using morva::paths::nh_info_of;

namespace morva::paths {

// The first address fills flow_src and the second flow_dst. Unicast lookups pass source then
// destination, multicast ones group then source, so swapping them may move a flow to another path.
// The result can be -1 or, while the hash is forced, a value outside 0 .. n-1, so callers check
// the range before they index with it.
int loadshare_index(const uint8_t* first, const uint8_t* second, uint16_t word_b, uint16_t word_a,
                    uint32_t hash_arg, int32_t n) {
  morva_flow_key key;
  key.key_kind = MORVA_FLOW_KEY_KIND;
  std::memcpy(key.flow_src, first, MORVA_IPV6_LEN);
  std::memcpy(key.flow_dst, second, MORVA_IPV6_LEN);
  key.flow_word_b = word_b;
  key.flow_word_a = word_a;
  // The server may change the parameters at any time; they are read afresh for every flow.
  // The block holds the 8-bit mode at byte 0 and the 32-bit parameter at byte 4.
  uint8_t ls_mode = 0;
  uint32_t ls_param = 0;
  // Without a parameter block both values stay 0 and the hash is still asked, so a flow gets a
  // path either way.
  if (const uint8_t* params = morva_clt.loadshare_params) {
    ls_mode = params[0];
    // Copied because the block need not be aligned for a 32-bit load; the bytes are taken in host
    // order.
    std::memcpy(&ls_param, params + 4, sizeof ls_param);
  }
  return pc_fib_ipv6_loadshare_hash(ls_mode, ls_param, &key, hash_arg, n);
}

}  // namespace morva::paths

namespace {

struct flow_choice {
  morva_rte* route = nullptr;
  const uint8_t* match = nullptr;
  uint8_t match_len = 0;
  morva_nh* nh = nullptr;
  morva_resolution* via = nullptr;
};

// Takes no lock: both callers construct flow_locks first and keep it until they have copied what
// they need, since the choice holds pointers into RIB records.
bool morva_choose_flow_path(uint32_t table_id, const uint8_t* dst, const uint8_t* src,
                            uint16_t flow_word_a, uint16_t flow_word_b, uint32_t hash_arg,
                            flow_choice* choice) {
  return morva_get_loadshare_nh(table_id, dst, src, flow_word_a, flow_word_b, &choice->route,
                                &choice->match, &choice->match_len, &choice->nh, &choice->via,
                                hash_arg) != 0;
}

}  // namespace

extern "C" {

// XOR of the first two bytes of each address, so swapping a and b changes nothing and the result
// lies in 0 .. 255. With a starting 0x20 0x01 and b starting 0x20 0x02 the two 0x20 cancel and
// 0x01 ^ 0x02 gives 3.
MORVA_API int morva_hash(const uint8_t* a, const uint8_t* b) {
  return (a[0] ^ a[1] ^ b[0] ^ b[1]) & 0xFF;
}

// The outputs count only when 1 is returned: route_out is written right after the tree lookup, so
// it can name a route although the call then fails for want of a usable entry.
MORVA_API int morva_get_loadshare_nh(uint32_t table_id, const uint8_t* dst, const uint8_t* src,
                                     uint16_t flow_word_a, uint16_t flow_word_b,
                                     morva_rte** route_out, const uint8_t** match_out,
                                     uint8_t* match_len_out, morva_nh** nh_out,
                                     morva_resolution** via_out, uint32_t hash_arg) {
  if (!route_out || !nh_out || !via_out) return 0;
  const morva_tib* tib = morva_tib_by_tid(table_id);
  if (!tib || !tib->route_tree) return 0;
  // 128 is the full IPv6 length: dst is looked up as a single host, not as a prefix.
  morva_rte* route = morva_get_best_unicast_route(tib, dst, 128, match_out, match_len_out);
  *route_out = route;
  if (!route) return 0;

  morva::paths::resolved_array entries(route);
  if (!entries.valid()) return 0;
  const int32_t n = entries.flatten(route, MORVA_RESOLVE_UNICAST);
  if (n <= 0) return 0;
  int32_t chosen = 0;
  // A lone entry is taken without asking the hash.
  if (n >= 2) {
    chosen = morva::paths::loadshare_index(src, dst, flow_word_b, flow_word_a, hash_arg, n);
    if (chosen < 0 || chosen >= n) {
      *nh_out = nullptr;
      return 0;
    }
  }
  *nh_out = const_cast<morva_nh*>(entry_nh(entries[chosen]));
  *via_out = const_cast<morva_resolution*>(entry_via(entries[chosen]));
  return 1;
}

// Each output may be null, and none is written when 0 is returned. Both reader locks are held
// until the last output is copied, because the chosen path points into RIB records.
MORVA_API int morva_get_path(uint32_t table_id, const uint8_t* dst, const uint8_t* src,
                             uint16_t flow_word_a, uint16_t flow_word_b, uint8_t* gateway_out,
                             uint32_t* iod_out, uint32_t* is_local_out, uint32_t* is_attached_out,
                             uint32_t* is_default_out, uint32_t hash_arg) {
  if (!dst || !src || !morva_api) return 0;
  morva::paths::flow_locks locks;
  flow_choice c;
  if (!morva_choose_flow_path(table_id, dst, src, flow_word_a, flow_word_b, hash_arg, &c)) return 0;
  const morva_nh_info* info = nh_info_of(c.nh);
  if (!info) return 0;
  if (is_local_out) *is_local_out = morva_is_route_local(c.route) ? 1 : 0;
  // A match of length 0 is the default route, which covers every address.
  if (is_default_out) *is_default_out = c.match_len == 0 ? 1 : 0;
  const bool attached = morva_is_route_attached(c.route) != 0;
  if (is_attached_out) *is_attached_out = attached ? 1 : 0;
  const bool v4 = morva_rt_path_is_v4_nh(c.nh->nh_table_id) != 0;
  if (gateway_out) {
    const uint8_t* gateway;
    // A resolved path reports the forwarding address of its resolution, unless its next-hop table
    // is an IPv4 one; then the gateway kept in nh_info is reported. The interface comes from the
    // resolution in both cases.
    if (c.via) {
      gateway = v4 ? info->u.gateway : c.via->fwd_addr;
    } else {
      // On an attached network, or where the path has no gateway, the destination is its own next
      // hop.
      gateway = attached || morva::paths::is_all_zero(info->u.gateway) ? dst : info->u.gateway;
    }
    std::memcpy(gateway_out, gateway, MORVA_IPV6_LEN);
  }
  if (iod_out) *iod_out = c.via ? c.via->iod : info->iod;
  return 1;
}

// Fills only what the path has: rnh_addr for a recursive path, the two words for netflow_type 1.
// It returns 1 even if neither applies and then leaves info_out as it was, so a caller that must
// tell the cases apart clears it beforehand.
MORVA_API int morva_get_bgp_netflow_info(uint32_t table_id, const uint8_t* dst, const uint8_t* src,
                                         uint16_t flow_word_a, uint16_t flow_word_b,
                                         morva_netflow_info* info_out, uint32_t hash_arg) {
  if (!info_out) return 0;
  morva::paths::flow_locks locks;
  flow_choice c;
  if (!morva_choose_flow_path(table_id, dst, src, flow_word_a, flow_word_b, hash_arg, &c)) return 0;
  if (const auto* rnh = morva_link_to<const morva_rnh>(c.nh->rnh))
    std::memcpy(info_out->rnh_addr, rnh->addr, MORVA_IPV6_LEN);
  if (c.nh->netflow_type == 1) {
    info_out->netflow_word1 = c.nh->netflow_word1;
    info_out->netflow_word2 = c.nh->netflow_word2;
  }
  return 1;
}

}  // extern "C"
