#include "cli/route_format.h"

#include "cli/json_text.h"

namespace morva::cli {

namespace {

struct FlagName {
  uint16_t bit;
  const char* name;
};
constexpr FlagName kFlagNames[] = {
    {MORVA_NH_FLAG_ATTACHED, "attached"},   {MORVA_NH_FLAG_LOCAL, "local"},
    {MORVA_NH_FLAG_DIRECT, "direct"},       {MORVA_NH_FLAG_WILDCARD, "wildcard"},
    {MORVA_NH_FLAG_HELD, "held"},           {MORVA_NH_FLAG_COND, "cond"},
    {MORVA_NH_FLAG_NO_SELECT, "no-select"},
};

bool is_zero(const Address& a) {
  for (uint8_t b : a)
    if (b) return false;
  return true;
}

// The words after the prefix (or after "nexthop") that describe one path.
std::string path_words(const PathView& p) {
  std::string s;
  if (p.recursive) {
    s += "recursive " + format_address(p.rnh.data());
    if (p.rnh_len != 128) s += "/" + std::to_string(p.rnh_len);
    if (p.resolved) {
      // Resolved over an attached route: the destination is on the link itself.
      if (!is_zero(p.fwd)) s += " via " + format_address(p.fwd.data());
      s += " dev " + std::to_string(p.fwd_iod);
    } else {
      s += " unresolved";
    }
  } else if (!is_zero(p.gateway)) {
    s += "via " + format_address(p.gateway.data()) + " dev " + std::to_string(p.iod);
  } else {
    s += "dev " + std::to_string(p.iod);
  }
  if (p.nh_table_id >= 0) s += " ipv4-table " + std::to_string(p.nh_table_id);
  if (!p.owner.empty()) s += " owner " + p.owner;
  s += " distance " + std::to_string(p.distance) + " metric " + std::to_string(p.metric);
  if (p.route_type != 0 && !p.type_name.empty()) s += " type " + p.type_name;
  if (p.tag) s += " tag " + std::to_string(p.tag);
  std::string flags;
  for (const FlagName& f : kFlagNames) {
    if (!(p.flags & f.bit)) continue;
    if (!flags.empty()) flags += ',';
    flags += f.name;
  }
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

std::string path_json(const PathView& p) {
  JsonObject o;
  o.field("best", p.best).field("multicast", p.multicast);
  if (p.recursive) {
    o.field("recursive", format_prefix(p.rnh.data(), p.rnh_len)).field("resolved", p.resolved);
    if (p.resolved) o.field("gateway", format_address(p.fwd.data())).field("dev", p.fwd_iod);
  } else {
    if (!is_zero(p.gateway)) o.field("gateway", format_address(p.gateway.data()));
    o.field("dev", p.iod);
  }
  if (p.nh_table_id >= 0) o.field("ipv4_table", int64_t(p.nh_table_id));
  o.field("owner", p.owner)
      .field("distance", unsigned(p.distance))
      .field("metric", p.metric)
      .field("tag", p.tag)
      .field("type", p.route_type)
      .field("type_name", p.type_name);
  std::string flags = "[";
  for (const FlagName& f : kFlagNames) {
    if (!(p.flags & f.bit)) continue;
    if (flags.size() > 1) flags += ',';
    flags += json_string(f.name);
  }
  o.raw("flags", flags + "]");
  return o.str();
}

}  // namespace

std::string route_text(const RouteView& r) {
  std::string head = format_prefix(r.prefix.data(), r.length);
  if (r.paths.empty()) return head + " unreachable" + route_suffix(r) + "\n";
  if (r.paths.size() == 1) return head + " " + path_words(r.paths[0]) + route_suffix(r) + "\n";
  std::string s = head + route_suffix(r) + "\n";
  for (const PathView& p : r.paths) s += "\tnexthop " + path_words(p) + "\n";
  return s;
}

std::string route_json(const RouteView& r) {
  std::string paths = "[";
  for (const PathView& p : r.paths) {
    if (paths.size() > 1) paths += ',';
    paths += path_json(p);
  }
  paths += "]";
  return JsonObject()
      .field("prefix", format_prefix(r.prefix.data(), r.length))
      .field("best_count", unsigned(r.best_count))
      .field("mbest_count", unsigned(r.mbest_count))
      .field("in_hw", unsigned(r.in_hw))
      .field("aged", (r.flags & MORVA_RTE_FLAG_AGED) != 0)
      .raw("paths", paths)
      .str();
}

void JsonArrayStream::add(const std::string& element) {
  std::fputs(open_ ? ",\n" : "[\n", out_);
  open_ = true;
  std::fputs(element.c_str(), out_);
}

void JsonArrayStream::close() {
  if (closed_) return;
  closed_ = true;
  std::fputs(open_ ? "\n]\n" : "[]\n", out_);
}

}  // namespace morva::cli
