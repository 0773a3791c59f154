/*
 * Translates between KernelRoute and rtnetlink messages in both directions. put_replace() and
 * put_delete() share one header builder, and only a replace goes on to append next hops.
 * parse_route() does the reverse for dumps and events, checking each length before it reads. It
 * ends by normalising the route, so that parsed routes can be compared with others in the same
 * sorted form whatever order the kernel listed their hops in.
 */
#include "fib/kernel_route.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace morva::fib {

// The halves are copied out because the byte array need not be aligned for 64-bit reads. They use
// different multipliers: with a shared one, an address with two equal halves would cancel out and
// hash to its length alone. Mixing in the length separates prefixes of one address, such as a /48
// and a /64.
size_t PrefixHash::operator()(const Prefix& p) const {
  uint64_t a, b;
  std::memcpy(&a, p.addr.data(), 8);
  std::memcpy(&b, p.addr.data() + 8, 8);
  return size_t((a * 0x9e3779b97f4a7c15ull) ^ (b * 0xc2b2ae3d27d4eb4full) ^ p.len);
}

// Sorting must come first, as std::unique drops only neighbouring duplicates: B, A, B becomes A,
// B, B and then A, B. Equality compares the vectors in order, so routes should pass through here
// before they are compared.
void KernelRoute::normalise() {
  std::sort(nexthops.begin(), nexthops.end());
  nexthops.erase(std::unique(nexthops.begin(), nexthops.end()), nexthops.end());
}

std::string prefix_text(const Prefix& p) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, p.addr.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(p.len);
}

std::string route_text(const Prefix& p, const KernelRoute& r) {
  std::string out = (r.type == RTN_BLACKHOLE ? "blackhole " : "") + prefix_text(p);
  for (const Nexthop& nh : r.nexthops) {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, nh.gateway.data(), buf, sizeof buf);
    out += std::string(" via ") + buf + " dev " + std::to_string(nh.ifindex);
  }
  return out;
}

namespace {

constexpr Address kNoGateway{};

// Starts a message in buf and returns its header, so that the caller can append further attributes
// at the tail. Whatever flags are passed, the request flag is added.
nlmsghdr* put_route_header(void* buf, uint16_t type, uint16_t flags, uint32_t seq,
                           const KernelTarget& target, const Prefix& p, const KernelRoute& r) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = uint16_t(NLM_F_REQUEST | flags);
  nlh->nlmsg_seq = seq;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET6;
  rtm->rtm_dst_len = p.len;
  // Tables above 255 only fit the attribute; the header then says so.
  rtm->rtm_table = target.table < 256 ? uint8_t(target.table) : uint8_t(RT_TABLE_UNSPEC);
  rtm->rtm_protocol = target.protocol;
  rtm->rtm_scope = RT_SCOPE_UNIVERSE;
  rtm->rtm_type = r.type;
  mnl_attr_put(nlh, RTA_DST, sizeof p.addr, p.addr.data());
  mnl_attr_put_u32(nlh, RTA_TABLE, target.table);
  mnl_attr_put_u32(nlh, RTA_PRIORITY, r.priority);
  return nlh;
}

// A single hop is written as plain gateway and interface attributes, several as one nested
// RTA_MULTIPATH. No hops, as with a blackhole, add nothing. An attached hop sends its interface
// without a gateway.
void put_nexthops(nlmsghdr* nlh, const KernelRoute& r) {
  if (r.nexthops.size() == 1) {
    const Nexthop& nh = r.nexthops[0];
    if (nh.gateway != kNoGateway) mnl_attr_put(nlh, RTA_GATEWAY, 16, nh.gateway.data());
    mnl_attr_put_u32(nlh, RTA_OIF, nh.ifindex);
    return;
  }
  if (r.nexthops.empty()) return;
  nlattr* nest = mnl_attr_nest_start(nlh, RTA_MULTIPATH);
  for (const Nexthop& nh : r.nexthops) {
    auto* rtnh = static_cast<rtnexthop*>(mnl_nlmsg_get_payload_tail(nlh));
    // The buffer past the tail may hold old bytes. Zero flags and zero hops also mean an ordinary
    // next hop of weight one, so all paths share traffic equally.
    std::memset(rtnh, 0, sizeof *rtnh);
    rtnh->rtnh_ifindex = int(nh.ifindex);
    // The message is grown by hand because libmnl appends at its current end; without this the
    // gateway attribute would overwrite the rtnexthop.
    nlh->nlmsg_len += RTNH_ALIGN(sizeof *rtnh);
    if (nh.gateway != kNoGateway) mnl_attr_put(nlh, RTA_GATEWAY, 16, nh.gateway.data());
    // The length is known only once the attributes are in: 8 bytes for an attached hop, 28 with a
    // gateway (8 + 4 of attribute header + 16 of address).
    rtnh->rtnh_len = uint16_t(static_cast<char*>(mnl_nlmsg_get_payload_tail(nlh)) -
                              reinterpret_cast<char*>(rtnh));
  }
  mnl_attr_nest_end(nlh, nest);
}

void parse_multipath(const nlattr* attr, KernelRoute* out) {
  const auto* rtnh = static_cast<const rtnexthop*>(mnl_attr_get_payload(attr));
  int left = int(mnl_attr_get_payload_len(attr));
  // Each entry must hold its own header and fit in what is left. The lower bound also guarantees
  // progress, since a zero length would loop forever.
  while (left >= int(sizeof *rtnh) && rtnh->rtnh_len >= sizeof *rtnh && rtnh->rtnh_len <= left) {
    Nexthop nh;
    nh.ifindex = uint32_t(rtnh->rtnh_ifindex);
    const auto* attrs = reinterpret_cast<const char*>(rtnh) + RTNH_ALIGN(sizeof *rtnh);
    const char* attrs_end = reinterpret_cast<const char*>(rtnh) + rtnh->rtnh_len;
    for (auto* a = reinterpret_cast<const nlattr*>(attrs); mnl_attr_ok(a, int(attrs_end - reinterpret_cast<const char*>(a)));
         a = mnl_attr_next(a)) {
      if (mnl_attr_get_type(a) == RTA_GATEWAY && mnl_attr_get_payload_len(a) == 16) {
        std::memcpy(nh.gateway.data(), mnl_attr_get_payload(a), 16);
      }
    }
    out->nexthops.push_back(nh);
    // The step is the aligned length, which can exceed an unpadded last entry; left is signed, so
    // it then drops below zero and ends the loop.
    left -= RTNH_ALIGN(rtnh->rtnh_len);
    rtnh = reinterpret_cast<const rtnexthop*>(reinterpret_cast<const char*>(rtnh) +
                                              RTNH_ALIGN(rtnh->rtnh_len));
  }
}

}  // namespace

// Create and replace together make one request serve for a new prefix as well as for a changed
// route.
size_t put_replace(void* buf, uint32_t seq, const KernelTarget& target, const Prefix& p,
                   const KernelRoute& r) {
  nlmsghdr* nlh =
      put_route_header(buf, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, seq, target, p, r);
  put_nexthops(nlh, r);
  return nlh->nlmsg_len;
}

// Next hops are left out, so the request names the route by prefix, table, protocol, type and
// priority alone.
size_t put_delete(void* buf, uint32_t seq, const KernelTarget& target, const Prefix& p,
                  const KernelRoute& r) {
  nlmsghdr* nlh = put_route_header(buf, RTM_DELROUTE, 0, seq, target, p, r);
  return nlh->nlmsg_len;
}

// Every rejection comes before *out is first written, so a false return leaves the caller's object
// as it was. Attributes of unknown type or unexpected size are skipped. A default route may carry
// no RTA_DST, and its address then stays all zero.
bool parse_route(const nlmsghdr* nlh, ParsedRoute* out) {
  if (nlh->nlmsg_type != RTM_NEWROUTE && nlh->nlmsg_type != RTM_DELROUTE) return false;
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg))) return false;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != AF_INET6 || rtm->rtm_dst_len > 128) return false;
  *out = ParsedRoute{};
  out->prefix.len = rtm->rtm_dst_len;
  out->table = rtm->rtm_table;
  out->protocol = rtm->rtm_protocol;
  out->scope = rtm->rtm_scope;
  out->flags = rtm->rtm_flags;
  out->route.type = rtm->rtm_type;
  Nexthop single;
  bool has_single = false;
  const char* end = reinterpret_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  for (auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(rtmsg)));
       mnl_attr_ok(a, int(end - reinterpret_cast<const char*>(a))); a = mnl_attr_next(a)) {
    const uint16_t type = mnl_attr_get_type(a);
    const uint16_t len = mnl_attr_get_payload_len(a);
    if (type == RTA_DST && len == 16) {
      std::memcpy(out->prefix.addr.data(), mnl_attr_get_payload(a), 16);
    } else if (type == RTA_TABLE && len == 4) {
      // Overrides the header's eight-bit table, which cannot hold numbers above 255.
      out->table = mnl_attr_get_u32(a);
    } else if (type == RTA_PRIORITY && len == 4) {
      out->route.priority = mnl_attr_get_u32(a);
    } else if (type == RTA_GATEWAY && len == 16) {
      std::memcpy(single.gateway.data(), mnl_attr_get_payload(a), 16);
      // Gateway and interface are separate attributes in no assumed order, so they gather in one
      // hop that is added after the loop.
      has_single = true;
    } else if (type == RTA_OIF && len == 4) {
      single.ifindex = mnl_attr_get_u32(a);
      has_single = true;
    } else if (type == RTA_MULTIPATH) {
      parse_multipath(a, &out->route);
    }
  }
  // Hops from RTA_MULTIPATH take precedence; the single one is used only when there were none.
  if (has_single && out->route.nexthops.empty() && out->route.type == RTN_UNICAST) {
    out->route.nexthops.push_back(single);
  }
  // A blackhole can be reported with a device attached; clearing its hops keeps it equal to one
  // built without any.
  if (out->route.type != RTN_UNICAST) out->route.nexthops.clear();
  out->route.normalise();
  return true;
}

}  // namespace morva::fib
