// Checks of the records clients send: lengths, host bits, next hops, route types.
#include "apply/record_check.h"

#include <arpa/inet.h>

namespace morva::apply {
namespace {

// Decides whether a client's record may be applied, without changing anything: each check returns
// at its first failed test with a fixed text, or null when all pass. The route and next-hop checks
// build on the same small address tests, so a bad prefix gets the same reason in an addition, a
// deletion or a modification.
bool host_bits_clear(const uint8_t* addr, uint32_t len) {
  for (uint32_t bit = len; bit < 128; ++bit) {
    // Bits count from the most significant: for length 33 the first one tested is 0x40 in byte 4.
    // Length 128 tests none.
    if (addr[bit / 8] & (0x80u >> (bit % 8))) return false;
  }
  return true;
}

bool all_zero(const uint8_t* addr) {
  for (int i = 0; i < MORVA_IPV6_LEN; ++i) {
    if (addr[i] != 0) return false;
  }
  return true;
}

// A recursive next hop names a global address: link-local ones mean nothing outside their link,
// and a length of 0 would resolve through the default route to itself.
const char* check_recursive(const uint8_t* addr, uint32_t len) {
  if (len > 128) return "recursive next hop length above 128";
  if (is_link_local(addr)) return "recursive next hop in fe80::/10";
  if (all_zero(addr)) return "recursive next hop is the unspecified address";
  return nullptr;
}

}  // namespace

bool is_link_local(const uint8_t* addr) {
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  return addr[0] == 0xFE && (addr[1] & 0xC0) == 0x80;
}

std::string prefix_text(const uint8_t* addr, uint32_t len) {
  char text[INET6_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET6, addr, text, sizeof text);
  return std::string(text) + "/" + std::to_string(len);
}

const char* check_prefix(const uint8_t* prefix, uint32_t len) {
  if (len > 128) return "prefix length above 128";
  if (!host_bits_clear(prefix, len)) return "host bits set beyond the prefix length";
  return nullptr;
}

const char* check_route_add(const morva_route_add_rec& rec) {
  if (rec.table_id == 0) return "table id 0";
  if (const char* why = check_prefix(rec.prefix, rec.prefix_len)) return why;
  if (rec.route_type >= MORVA_ROUTE_TYPE_COUNT) return "unknown route type";
  if (rec.attr_len > MORVA_REC_ATTR_MAX) return "attribute longer than the record holds";
  // Length 0 means the route has no recursive next hop, and the address is then not looked at.
  if (rec.rnh_len != 0) return check_recursive(rec.rnh_addr, rec.rnh_len);
  return nullptr;
}

const char* check_route_del(const morva_route_del_rec& rec) {
  if (const char* why = check_prefix(rec.prefix, rec.prefix_len)) return why;
  if (rec.scope != MORVA_DEL_ONE_PATH && rec.scope != MORVA_DEL_ALL_PATHS) {
    return "unknown delete scope";
  }
  // The next hop length counts only when one path is named; deleting all paths accepts any value
  // there.
  if (rec.scope == MORVA_DEL_ONE_PATH && rec.rnh_len > 128) {
    return "recursive next hop length above 128";
  }
  return nullptr;
}

const char* check_route_mod(const morva_route_mod_rec& rec) {
  if (const char* why = check_prefix(rec.prefix, rec.prefix_len)) return why;
  switch (rec.field) {
    case MORVA_MOD_METRIC:
    case MORVA_MOD_TAG:
    case MORVA_MOD_LINK_BW:
      return nullptr;
    case MORVA_MOD_DISTANCE:
      return rec.value > 255 ? "distance above 255" : nullptr;
    default:
      return "unknown field";
  }
}

const char* check_rnh(const morva_rnh_rec& rec) {
  if (rec.table_id == 0) return "table id 0";
  if (rec.addr_len > 128) return "next hop length above 128";
  if (!host_bits_clear(rec.addr, rec.addr_len)) return "host bits set beyond the next hop length";
  // Length 0 needs no test of its own: with all host bits clear the address is all zero, which is
  // refused here as unspecified.
  return check_recursive(rec.addr, rec.addr_len);
}

}  // namespace morva::apply
