/*
 * Converts between IPv6 text and bytes with inet_pton and inet_ntop, adding the prefix length and
 * its checks on top.
 */
#include "cli/prefix_text.h"

#include <arpa/inet.h>

#include <charconv>

namespace morva::cli {

std::optional<Address> parse_address(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminator, hence >=.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise.
  std::string copy(text);
  Address addr;
  if (inet_pton(AF_INET6, copy.c_str(), addr.data()) != 1) return std::nullopt;
  return addr;
}

namespace {

bool host_bits_clear(const Address& addr, unsigned length) {
  for (unsigned bit = length; bit < 128; ++bit)
    if (addr[bit / 8] & (0x80u >> (bit % 8))) return false;
  return true;
}

}  // namespace

std::optional<Prefix> parse_prefix(std::string_view text) {
  size_t slash = text.find('/');
  // Without a slash, find gives npos and substr takes the whole text.
  auto addr = parse_address(text.substr(0, slash));
  if (!addr) return std::nullopt;
  unsigned length = 128;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // from_chars stops at the first non-digit, so the end check is what refuses "32x".
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || length > 128)
      return std::nullopt;
  }
  // "2001:db8::1/32" fails here, as bit 127 is set.
  if (!host_bits_clear(*addr, length)) return std::nullopt;
  return Prefix{*addr, static_cast<uint8_t>(length)};
}

std::optional<Prefix> parse_route_prefix(std::string_view text) {
  // A default Prefix is all zeros with length 0, which is ::/0.
  if (text == "default") return Prefix{};
  return parse_prefix(text);
}

std::string format_address(const uint8_t* addr) {
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, addr, text, sizeof text)) return "?";
  return text;
}

std::string format_prefix(const uint8_t* addr, unsigned length) {
  return format_address(addr) + "/" + std::to_string(length);
}

}  // namespace morva::cli
