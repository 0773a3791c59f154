/*
 * Turns one RouteView at a time into `ip`-like text or a JSON object, working only on the copy it
 * is given and keeping no state between calls. Both forms choose a layout by the number of paths:
 * a single path sits beside the prefix, several are listed under it. Within a path both test the
 * same shapes in the same order, recursive, blackhole, gateway, attached, so a new shape has to be
 * added to path_words and add_path_fields alike.
 */
#include "cli/route_format.h"

#include <cstring>

namespace morva::cli {

namespace {

struct FlagName {
  uint16_t bit;
  const char* name;
};
// The order of rows is the order of output in text and JSON; a bit without a row appears in
// neither.
constexpr FlagName kFlagNames[] = {
    {MORVA_NH_FLAG_ATTACHED, "attached"},   {MORVA_NH_FLAG_LOCAL, "local"},
    {MORVA_NH_FLAG_DIRECT, "direct"},       {MORVA_NH_FLAG_WILDCARD, "wildcard"},
    {MORVA_NH_FLAG_HELD, "held"},           {MORVA_NH_FLAG_COND, "cond"},
    {MORVA_NH_FLAG_NO_SELECT, "no-select"},
};

// An all-zero address stands for "no next hop" throughout, which is how attached paths are told
// from those with a gateway.
bool is_zero(const Address& a) {
  for (uint8_t b : a)
    if (b) return false;
  return true;
}

// Joined by commas without spaces, so the list stays a single word after "flags": attached and
// held give "attached,held".
std::string flag_words(uint16_t flags) {
  std::string s;
  for (const FlagName& f : kFlagNames) {
    if (!(flags & f.bit)) continue;
    if (!s.empty()) s += ',';
    s += f.name;
  }
  return s;
}

// The words after the prefix (or after "nexthop") that describe one path.
std::string path_words(const PathView& p) {
  std::string s;
  if (p.recursive) {
    s += "recursive " + format_address(p.rnh.data());
    // A length of 128 is a plain host address and is left implied; 64 would add "/64".
    if (p.rnh_len != 128) s += "/" + std::to_string(p.rnh_len);
    if (p.resolved) {
      // Resolved over an attached route: the destination is on the link itself.
      if (!is_zero(p.fwd)) s += " via " + format_address(p.fwd.data());
      s += " dev " + std::to_string(p.fwd_iod);
    } else {
      s += " unresolved";
    }
  } else if (is_blackhole(p)) {
    // Has to be tested before the attached case, since a discard path has a zero gateway too and
    // would print as a plain "dev".
    s += "blackhole";
  } else if (!is_zero(p.gateway)) {
    s += "via " + format_address(p.gateway.data()) + " dev " + std::to_string(p.iod);
  } else {
    s += "dev " + std::to_string(p.iod);
  }
  // Table 0 is printed as well; only a negative id means there is none to show.
  if (p.nh_table_id >= 0) s += " ipv4-table " + std::to_string(p.nh_table_id);
  if (!p.owner.empty()) s += " owner " + p.owner;
  s += " distance " + std::to_string(p.distance) + " metric " + std::to_string(p.metric);
  if (p.route_type != 0) s += " type " + route_type_word(p.route_type);
  if (p.tag) s += " tag " + std::to_string(p.tag);
  const std::string flags = flag_words(p.flags);
  if (!flags.empty()) s += " flags " + flags;
  if (p.multicast) s += " multicast";
  if (p.best) s += " best";
  return s;
}

std::string route_suffix(const RouteView& r) {
  std::string s;
  if (r.flags & MORVA_RTE_FLAG_AGED) s += " aged";
  return s;
}

// A path's fields under the keys `ip -j route` uses where the meaning is the same (gateway, dev,
// protocol, metric, flags), the RIB's own beside them.
void add_path_fields(const PathView& p, Json& o) {
  // For a route of one path `o` is the route's own object, so keys added here must differ from
  // those route_json sets. An unresolved recursive path gets neither "gateway" nor "dev".
  if (p.recursive) {
    o["recursive"] = format_prefix(p.rnh.data(), p.rnh_len);
    o["resolved"] = p.resolved;
    if (p.resolved) {
      if (!is_zero(p.fwd)) o["gateway"] = format_address(p.fwd.data());
      o["dev"] = p.fwd_iod;
    }
  } else if (is_blackhole(p)) {
    o["type"] = "blackhole";
  } else {
    if (!is_zero(p.gateway)) o["gateway"] = format_address(p.gateway.data());
    o["dev"] = p.iod;
  }
  if (p.nh_table_id >= 0) o["ipv4_table"] = p.nh_table_id;
  o["protocol"] = p.owner;
  o["metric"] = p.metric;
  o["distance"] = p.distance;
  o["tag"] = p.tag;
  o["route_type"] = p.type_name;
  o["route_type_id"] = p.route_type;
  Json flags = Json::array();
  for (const FlagName& f : kFlagNames) {
    if (p.flags & f.bit) flags.push_back(f.name);
  }
  o["flags"] = flags;
  o["multicast"] = p.multicast;
  o["best"] = p.best;
}

}  // namespace

std::string route_type_word(uint32_t type) {
  const char* name = morva_route_type2str(type);
  if (name == nullptr || *name == '\0' || std::strchr(name, ' ') != nullptr)
    return std::to_string(type);
  // A name shared with another type could not be read back to the right one, so the number is used
  // instead.
  for (uint32_t other = 0; other < MORVA_ROUTE_TYPE_COUNT; ++other) {
    if (other != type && std::strcmp(morva_route_type2str(other), name) == 0)
      return std::to_string(type);
  }
  return name;
}

bool is_blackhole(const PathView& p) {
  // The recursive test matters because read_path leaves `gateway` zero on recursive paths.
  return !p.recursive && p.route_type == MORVA_ROUTE_TYPE_DISCARD && is_zero(p.gateway);
}

std::string route_prefix_text(const uint8_t* addr, unsigned length) {
  return length == 0 ? std::string("default") : format_prefix(addr, length);
}

std::string route_text(const RouteView& r) {
  std::string head = route_prefix_text(r.prefix.data(), r.length);
  // Covers a null route from read_route too, which comes out with no paths.
  if (r.paths.empty()) return head + " unreachable" + route_suffix(r) + "\n";
  if (r.paths.size() == 1) return head + " " + path_words(r.paths[0]) + route_suffix(r) + "\n";
  std::string s = head + route_suffix(r) + "\n";
  for (const PathView& p : r.paths) s += "\tnexthop " + path_words(p) + "\n";
  return s;
}

Json route_json(const RouteView& r) {
  Json o = Json::object();
  o["dst"] = route_prefix_text(r.prefix.data(), r.length);
  if (r.paths.size() == 1) {
    add_path_fields(r.paths[0], o);
  } else {
    // No paths at all also lands here and gives an empty "nexthops" array.
    Json hops = Json::array();
    for (const PathView& p : r.paths) {
      Json hop = Json::object();
      add_path_fields(p, hop);
      hops.push_back(std::move(hop));
    }
    o["nexthops"] = std::move(hops);
  }
  o["best_count"] = r.best_count;
  o["mbest_count"] = r.mbest_count;
  o["in_hw"] = r.in_hw != 0;  // nonzero: programmed in the forwarding hardware
  o["aged"] = (r.flags & MORVA_RTE_FLAG_AGED) != 0;
  o["converged"] = (r.flags & MORVA_RTE_FLAG_CONVERGED) != 0;
  return o;
}

}  // namespace morva::cli
