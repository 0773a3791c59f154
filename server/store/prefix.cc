// Text forms of prefixes, for fixtures, tools and the server's logs.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "store/store.h"

namespace morva::store {

bool parse_address(const char* text, uint8_t out[MORVA_IPV6_LEN]) {
  if (text == nullptr) return false;
  uint8_t addr[MORVA_IPV6_LEN];
  if (inet_pton(AF_INET6, text, addr) != 1) return false;
  std::memcpy(out, addr, sizeof addr);
  return true;
}

bool parse_prefix(const char* text, Prefix* out) {
  if (text == nullptr || out == nullptr) return false;
  const char* slash = std::strchr(text, '/');
  Prefix prefix;
  if (slash == nullptr) {
    prefix.len = 128;
    if (!parse_address(text, prefix.addr)) return false;
  } else {
    const std::string addr(text, slash);
    char* end = nullptr;
    const long len = std::strtol(slash + 1, &end, 10);
    if (slash[1] == '\0' || *end != '\0' || len < 0 || len > 128) return false;
    if (!parse_address(addr.c_str(), prefix.addr)) return false;
    prefix.len = static_cast<uint8_t>(len);
  }
  // Bits beyond the length are not part of the prefix; the tree keys on the masked form.
  for (int bit = prefix.len; bit < 128; ++bit) prefix.addr[bit / 8] &= ~(0x80u >> (bit % 8));
  *out = prefix;
  return true;
}

}  // namespace morva::store
