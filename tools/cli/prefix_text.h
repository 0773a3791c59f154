// IPv6 addresses and prefixes as users type and read them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morva::cli {

using Address = std::array<uint8_t, 16>;

struct Prefix {
  Address addr{};
  uint8_t length = 0;
};

std::optional<Address> parse_address(std::string_view text);

// "2001:db8::/32"; a bare address is a /128.  Host bits beyond the length are refused, since a
// route with them set names no prefix a user meant.
std::optional<Prefix> parse_prefix(std::string_view text);
// parse_prefix, and "default" for ::/0 as routes are shown.
std::optional<Prefix> parse_route_prefix(std::string_view text);

std::string format_address(const uint8_t* addr);
std::string format_prefix(const uint8_t* addr, unsigned length);

}  // namespace morva::cli
