// A route as the kernel's IPv6 FIB holds it, and the netlink messages that carry one.
#pragma once

#include <linux/rtnetlink.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace morva::fib {

using Address = std::array<uint8_t, 16>;

struct Prefix {
  Address addr{};
  uint8_t len = 0;
  auto operator<=>(const Prefix&) const = default;
};

struct PrefixHash {
  size_t operator()(const Prefix& p) const;
};

// One next hop; an attached route's has no gateway (all zero).
struct Nexthop {
  Address gateway{};
  uint32_t ifindex = 0;
  auto operator<=>(const Nexthop&) const = default;
};

// What one route of ours is in the kernel: unicast with its next hops in a fixed order, or a
// blackhole.  Two routes that compare equal are one kernel state; programming one over the other
// changes nothing.
struct KernelRoute {
  uint8_t type = RTN_UNICAST;
  uint32_t priority = 0;
  std::vector<Nexthop> nexthops;  // sorted, no duplicates; empty for a blackhole
  bool operator==(const KernelRoute&) const = default;
  void normalise();
};

std::string prefix_text(const Prefix& p);
std::string route_text(const Prefix& p, const KernelRoute& r);

// Where routes of ours go in the kernel and how they are marked.
struct KernelTarget {
  uint32_t table = RT_TABLE_MAIN;
  uint8_t protocol = 0;
  uint32_t priority = 0;
};

// Builders of one request into buf (at least kMaxRouteMessage bytes); the message's length.
inline constexpr size_t kMaxRouteMessage = 8192;
size_t put_replace(void* buf, uint32_t seq, const KernelTarget& target, const Prefix& p,
                   const KernelRoute& r);
size_t put_delete(void* buf, uint32_t seq, const KernelTarget& target, const Prefix& p,
                  const KernelRoute& r);

// A route message as the kernel reports it (a dump or an event).
struct ParsedRoute {
  Prefix prefix;
  KernelRoute route;
  uint32_t table = 0;
  uint8_t protocol = 0;
  uint8_t scope = 0;
  uint32_t flags = 0;  // rtm_flags
};
// False for anything that is not an IPv6 route message.
bool parse_route(const struct nlmsghdr* nlh, ParsedRoute* out);

}  // namespace morva::fib
