// lookup, resolve, path, mpath, redist, converged: one question each, answered by the library.
#include <cstdio>
#include <cstring>

#include "cli/json_text.h"
#include "cli/prefix_text.h"
#include "cli/route_format.h"
#include "cli/route_view.h"
#include "command/commands.h"

namespace morva::tool {

using cli::format_address;
using cli::JsonObject;

namespace {

std::optional<cli::Address> address_arg(const std::string& text) {
  auto addr = cli::parse_address(text);
  if (!addr) std::fprintf(stderr, "morva: bad address \"%s\"\n", text.c_str());
  return addr;
}

void say(const GlobalOptions& global, const JsonObject& json, const std::string& text) {
  std::printf("%s\n", global.json ? json.str().c_str() : text.c_str());
}

// Starts the library and finds the table; 0 = go on, else the exit code to leave with.
int begin(const TableChoice& table, uint32_t* table_id) {
  if (!start_library()) return kExitError;
  auto id = resolve_table(table);
  if (!id) {
    stop_library(MTS_NO_HANDLE);
    return kExitNotFound;
  }
  *table_id = *id;
  return 0;
}

int end(int status) {
  stop_library(MTS_NO_HANDLE);
  return status;
}

}  // namespace

int lookup(const GlobalOptions& global, const TableChoice& table, const std::string& address) {
  auto addr = address_arg(address);
  if (!addr) return kExitError;
  uint32_t tid;
  if (int status = begin(table, &tid)) return status;
  uint8_t match[16] = {};
  uint8_t match_len = 0;
  morva_acquire_rdlock();
  morva_rte* rte = morva_get_best_route(tid, addr->data(), match, &match_len);
  cli::RouteView view;
  if (rte) view = cli::read_route(rte, match, match_len);
  morva_release_rdlock();
  if (!rte) {
    std::fprintf(stderr, "morva: no route to %s\n", address.c_str());
    return end(kExitNotFound);
  }
  if (global.json) {
    std::printf("%s\n", JsonObject()
                            .field("address", format_address(addr->data()))
                            .field("match", cli::format_prefix(match, match_len))
                            .raw("route", cli::route_json(view))
                            .str()
                            .c_str());
  } else {
    std::printf("%s matches %s\n%s", format_address(addr->data()).c_str(),
                cli::format_prefix(match, match_len).c_str(), cli::route_text(view).c_str());
  }
  return end(kExitOk);
}

int resolve(const GlobalOptions& global, const TableChoice& table, const std::string& address) {
  auto addr = address_arg(address);
  if (!addr) return kExitError;
  uint32_t tid;
  if (int status = begin(table, &tid)) return status;
  morva_prefix_arg arg{};
  std::memcpy(arg.addr, addr->data(), 16);
  arg.length = 128;
  uint32_t iod = 0, nh_table = 0;
  uint8_t gateway[16] = {};
  if (!morva_resolve_next_hop(tid, &arg, &iod, gateway, &nh_table)) {
    std::fprintf(stderr, "morva: %s does not resolve\n", address.c_str());
    return end(kExitNotFound);
  }
  say(global,
      JsonObject()
          .field("address", format_address(addr->data()))
          .field("gateway", format_address(gateway))
          .field("dev", iod)
          .field("table", nh_table),
      format_address(addr->data()) + " via " + format_address(gateway) + " dev " +
          std::to_string(iod) + " table " + nh_table_text(nh_table));
  return end(kExitOk);
}

int path(const GlobalOptions& global, const PathOptions& options) {
  auto dst = address_arg(options.dst);
  auto src = address_arg(options.src);
  if (!dst || !src) return kExitError;
  uint16_t a = options.flow.size() == 2 ? options.flow[0] : 0;
  uint16_t b = options.flow.size() == 2 ? options.flow[1] : 0;
  uint32_t tid;
  if (int status = begin(options.table, &tid)) return status;
  uint8_t gateway[16] = {};
  uint32_t iod = 0, local = 0, attached = 0, is_default = 0;
  if (!morva_get_path(tid, dst->data(), src->data(), a, b, gateway, &iod, &local, &attached,
                      &is_default, 0)) {
    std::fprintf(stderr, "morva: no path to %s\n", options.dst.c_str());
    return end(kExitNotFound);
  }
  uint8_t match[16] = {};
  uint8_t match_len = 0;
  morva_acquire_rdlock();
  bool matched = morva_get_best_route(tid, dst->data(), match, &match_len) != nullptr;
  morva_release_rdlock();
  std::string route = matched ? cli::format_prefix(match, match_len) : "-";
  std::string text = format_address(dst->data()) + " from " + format_address(src->data()) +
                     " flow " + std::to_string(a) + " " + std::to_string(b) + " route " + route +
                     " via " + format_address(gateway) + " dev " + std::to_string(iod);
  if (local) text += " local";
  if (attached) text += " attached";
  if (is_default) text += " default";
  say(global,
      JsonObject()
          .field("dst", format_address(dst->data()))
          .field("src", format_address(src->data()))
          .field("flow_a", unsigned(a))
          .field("flow_b", unsigned(b))
          .field("route", route)
          .field("gateway", format_address(gateway))
          .field("dev", iod)
          .field("local", local != 0)
          .field("attached", attached != 0)
          .field("default", is_default != 0),
      text);
  return end(kExitOk);
}

int mpath(const GlobalOptions& global, const TableChoice& table, const std::string& source,
          const std::string& group) {
  auto src = address_arg(source);
  auto grp = address_arg(group);
  if (!src || !grp) return kExitError;
  uint32_t tid;
  if (int status = begin(table, &tid)) return status;
  uint8_t gateway[16] = {};
  uint32_t iod = 0, rpf_attr = 0, distance = 0, metric = 0;
  uint8_t route_type = 0;
  if (!morva_get_mpath(tid, src->data(), grp->data(), gateway, &iod, &rpf_attr, &distance, &metric,
                       &route_type, 0, 0)) {
    std::fprintf(stderr, "morva: no reverse path to %s\n", source.c_str());
    return end(kExitNotFound);
  }
  say(global,
      JsonObject()
          .field("src", format_address(src->data()))
          .field("group", format_address(grp->data()))
          .field("gateway", format_address(gateway))
          .field("dev", iod)
          .field("rpf_attr", rpf_attr)
          .field("distance", distance)
          .field("metric", metric)
          .field("type", unsigned(route_type)),
      format_address(src->data()) + " group " + format_address(grp->data()) + " rpf via " +
          format_address(gateway) + " dev " + std::to_string(iod) + " distance " +
          std::to_string(distance) + " metric " + std::to_string(metric) +
          (route_type ? std::string(" type ") + morva_route_type2str(route_type) : std::string()));
  return end(kExitOk);
}

int redist(const GlobalOptions& global, const TableChoice& table, const std::string& client,
           const std::string& prefix_text) {
  auto prefix = cli::parse_prefix(prefix_text);
  if (!prefix) {
    std::fprintf(stderr, "morva: bad prefix \"%s\"\n", prefix_text.c_str());
    return kExitError;
  }
  uint32_t tid;
  if (int status = begin(table, &tid)) return status;
  const morva_pib* pib = morva_get_pib(client.c_str());
  if (!pib) {
    std::fprintf(stderr, "morva: no client \"%s\"\n", client.c_str());
    return end(kExitNotFound);
  }
  morva_redist_info info{};
  uint32_t flags = 0;
  int may = morva_do_redist_route(pib, tid, prefix->addr.data(), prefix->length, &info, &flags);
  std::string shown = cli::format_prefix(prefix->addr.data(), prefix->length);
  if (!may) {
    say(global,
        JsonObject().field("client", client).field("prefix", shown).field("redistribute", false),
        client + " may not redistribute " + shown);
    return end(kExitNotFound);
  }
  bool held = (flags & MORVA_NH_FLAG_HELD) != 0;
  const std::string owner = held ? std::string() : cli::client_name_at(info.owner);
  JsonObject json;
  json.field("client", client)
      .field("prefix", shown)
      .field("redistribute", true)
      .field("held", held);
  std::string text = client + " may redistribute " + shown;
  if (held) {
    text += " (held paths only)";
  } else {
    json.field("owner", owner)
        .field("owner_type", info.owner_type)
        .field("distance", unsigned(info.distance))
        .field("metric", info.metric)
        .field("tag", info.tag)
        .field("type", unsigned(info.route_type));
    text += " from " + owner + " distance " + std::to_string(info.distance) + " metric " +
            std::to_string(info.metric) + " tag " + std::to_string(info.tag);
  }
  say(global, json, text);
  return end(kExitOk);
}

int converged(const GlobalOptions& global, const std::string& client, const std::string& table) {
  TableChoice choice;
  if (table != "default") choice.id_text = table;
  uint32_t tid;
  if (int status = begin(choice, &tid)) return status;
  if (!morva_get_pib(client.c_str())) {
    std::fprintf(stderr, "morva: no client \"%s\"\n", client.c_str());
    return end(kExitNotFound);
  }
  bool yes = morva_clt_is_converged(tid, client.c_str()) != 0;
  say(global, JsonObject().field("client", client).field("table", tid).field("converged", yes),
      client + (yes ? " has converged in table " : " has not converged in table ") +
          table_id_text(tid));
  return end(yes ? kExitOk : kExitNotFound);
}

}  // namespace morva::tool
