// lookup, resolve, path, mpath, redist, converged: one question each, answered by the library.
#include <morva/records.h>

#include <cstdio>
#include <cstring>

#include "cli/json_out.h"
#include "cli/prefix_text.h"
#include "cli/route_format.h"
#include "cli/route_view.h"
#include "command/commands.h"

namespace morva::tool {

using cli::format_address;
using cli::Json;

namespace {

// Commands call this before begin(), so a bad address ends the run before the library is started.
std::optional<cli::Address> address_arg(const std::string& text) {
  auto addr = cli::parse_address(text);
  if (!addr) std::fprintf(stderr, "morva: bad address \"%s\"\n", text.c_str());
  return addr;
}

// One answer: a line of text, or a JSON array of one object.
void say(const GlobalOptions& global, const Json& json, const std::string& text) {
  // The single object is still wrapped in an array, so a JSON reader gets an array both here and
  // from none(), where it is empty.
  if (global.json) {
    cli::print_json(Json::array({json}), global.pretty);
  } else {
    std::printf("%s\n", text.c_str());
  }
}

// No answer: the reason on stderr, and for JSON the empty array, so that a reader of the output
// always gets a document.
int none(const GlobalOptions& global, const std::string& why) {
  std::fprintf(stderr, "morva: %s\n", why.c_str());
  if (global.json) cli::print_json(Json::array(), global.pretty);
  // Ends the run as end() does, so it belongs after a successful begin(), and its result is
  // returned at once without a call to end().
  stop_library(MTS_NO_HANDLE);
  return kExitNotFound;
}

// Starts the library and finds the table; 0 = go on, else the exit code to leave with.
int begin(const GlobalOptions& global, const TableChoice& table, uint32_t* table_id) {
  // On 0 the library is left running and the caller must leave through end() or none(). On any
  // other result there is nothing to stop, because the failing branch has dealt with it.
  if (!start_library()) return kExitError;
  auto id = resolve_table(table);
  if (!id) {
    // A missing table still gives JSON readers an empty array, as none() does.
    if (global.json) cli::print_json(Json::array(), global.pretty);
    stop_library(MTS_NO_HANDLE);
    return kExitNotFound;
  }
  *table_id = *id;
  return 0;
}

// Passes the status through, so that a command can stop the library and return in one statement.
int end(int status) {
  stop_library(MTS_NO_HANDLE);
  return status;
}

}  // namespace

int lookup(const GlobalOptions& global, const TableChoice& table, const std::string& address) {
  auto addr = address_arg(address);
  if (!addr) return kExitError;
  uint32_t tid;
  if (int status = begin(global, table, &tid)) return status;
  // Filled in by the lookup with the prefix that matched, which is needed to read the route and to
  // print it.
  uint8_t match[16] = {};
  uint8_t match_len = 0;
  // The lock covers both the lookup and the copying of the route into view. All that is printed
  // later comes from view, so the lock is not held during output.
  morva_acquire_rdlock();
  morva_rte* rte = morva_get_best_route(tid, addr->data(), match, &match_len);
  cli::RouteView view;
  if (rte) view = cli::read_route(rte, match, match_len);
  morva_release_rdlock();
  // After the release rte is only compared with null, never followed.
  if (!rte) return none(global, "no route to " + address);
  if (global.json) {
    Json route = cli::route_json(view);
    // The route's JSON describes the matched prefix, so the address asked about is added to it.
    route["address"] = format_address(addr->data());
    cli::print_json(Json::array({route}), global.pretty);
  } else {
    std::printf("%s matches %s\n%s", format_address(addr->data()).c_str(),
                cli::route_prefix_text(match, match_len).c_str(), cli::route_text(view).c_str());
  }
  return end(kExitOk);
}

int resolve(const GlobalOptions& global, const TableChoice& table, const std::string& address) {
  auto addr = address_arg(address);
  if (!addr) return kExitError;
  uint32_t tid;
  if (int status = begin(global, table, &tid)) return status;
  morva_prefix_arg arg{};
  std::memcpy(arg.addr, addr->data(), 16);
  // A single address is asked for as a prefix of full length, 128 bits.
  arg.length = 128;
  uint32_t iod = 0, nh_table = 0;
  uint8_t gateway[16] = {};
  if (!morva_resolve_next_hop(tid, &arg, &iod, gateway, &nh_table))
    return none(global, address + " does not resolve");
  // The marker of "resolved in the route's own IPv6 table" is that table.
  const std::string table_text =
      table_id_text(nh_table == uint32_t(MORVA_NH_TABLE_IPV6) ? tid : nh_table);
  // dev is the interface's number in both forms, not a name.
  say(global,
      Json{{"address", format_address(addr->data())},
           {"gateway", format_address(gateway)},
           {"dev", iod},
           {"table", table_text}},
      format_address(addr->data()) + " via " + format_address(gateway) + " dev " +
          std::to_string(iod) + " table " + table_text);
  return end(kExitOk);
}

int path(const GlobalOptions& global, const PathOptions& options) {
  auto dst = address_arg(options.dst);
  auto src = address_arg(options.src);
  // Tested only after both were parsed, so that two bad addresses are both reported in one run.
  if (!dst || !src) return kExitError;
  // The flow words count only as a pair; otherwise both are 0, and the output shows the 0 0 that
  // was used.
  uint16_t a = options.flow.size() == 2 ? options.flow[0] : 0;
  uint16_t b = options.flow.size() == 2 ? options.flow[1] : 0;
  uint32_t tid;
  if (int status = begin(global, options.table, &tid)) return status;
  uint8_t gateway[16] = {};
  uint32_t iod = 0, local = 0, attached = 0, is_default = 0;
  if (!morva_get_path(tid, dst->data(), src->data(), a, b, gateway, &iod, &local, &attached,
                      &is_default, 0))
    return none(global, "no path to " + options.dst);
  // The path call gives no matched prefix, so a second lookup finds it for display only. It is a
  // separate call and may find nothing even though there was a path; the route is then shown as
  // "-".
  uint8_t match[16] = {};
  uint8_t match_len = 0;
  morva_acquire_rdlock();
  // Only whether there was a match is kept, together with the prefix copied into match, so no
  // route pointer is used after the release.
  bool matched = morva_get_best_route(tid, dst->data(), match, &match_len) != nullptr;
  morva_release_rdlock();
  std::string route = matched ? cli::route_prefix_text(match, match_len) : "-";
  std::string text = format_address(dst->data()) + " from " + format_address(src->data()) +
                     " flow " + std::to_string(a) + " " + std::to_string(b) + " route " + route +
                     " via " + format_address(gateway) + " dev " + std::to_string(iod);
  // The text names only the flags that are set, while the JSON carries all three as true or false.
  if (local) text += " local";
  if (attached) text += " attached";
  if (is_default) text += " default";
  say(global,
      Json{{"dst", format_address(dst->data())},
           {"src", format_address(src->data())},
           {"flow_a", a},
           {"flow_b", b},
           {"route", route},
           {"gateway", format_address(gateway)},
           {"dev", iod},
           {"local", local != 0},
           {"attached", attached != 0},
           {"default", is_default != 0}},
      text);
  return end(kExitOk);
}

int mpath(const GlobalOptions& global, const TableChoice& table, const std::string& source,
          const std::string& group) {
  auto src = address_arg(source);
  auto grp = address_arg(group);
  if (!src || !grp) return kExitError;
  uint32_t tid;
  if (int status = begin(global, table, &tid)) return status;
  uint8_t gateway[16] = {};
  uint32_t iod = 0, rpf_attr = 0, distance = 0, metric = 0;
  // Stays 0 when the answer has no route type. The text then leaves out "type", and the JSON has
  // an empty route_type beside a route_type_id of 0.
  uint8_t route_type = 0;
  if (!morva_get_mpath(tid, src->data(), grp->data(), gateway, &iod, &rpf_attr, &distance, &metric,
                       &route_type, 0, 0))
    return none(global, "no reverse path to " + source);
  say(global,
      Json{{"src", format_address(src->data())},
           {"group", format_address(grp->data())},
           {"gateway", format_address(gateway)},
           {"dev", iod},
           {"rpf_attr", rpf_attr},
           {"distance", distance},
           {"metric", metric},
           {"route_type", route_type ? morva_route_type2str(route_type) : ""},
           {"route_type_id", route_type}},
      format_address(src->data()) + " group " + format_address(grp->data()) + " rpf via " +
          format_address(gateway) + " dev " + std::to_string(iod) + " distance " +
          std::to_string(distance) + " metric " + std::to_string(metric) +
          (route_type ? std::string(" type ") + morva_route_type2str(route_type) : std::string()));
  return end(kExitOk);
}

int redist(const GlobalOptions& global, const TableChoice& table, const std::string& client,
           const std::string& prefix_text) {
  auto prefix = cli::parse_route_prefix(prefix_text);
  if (!prefix) {
    std::fprintf(stderr, "morva: bad prefix \"%s\"\n", prefix_text.c_str());
    return kExitError;
  }
  uint32_t tid;
  if (int status = begin(global, table, &tid)) return status;
  // An unknown client is told apart from a refusal: this ends in none() with an empty JSON array,
  // a refusal prints an object.
  const morva_pib* pib = morva_get_pib(client.c_str());
  if (!pib) return none(global, "no client \"" + client + "\"");
  morva_redist_info info{};
  uint32_t flags = 0;
  int may = morva_do_redist_route(pib, tid, prefix->addr.data(), prefix->length, &info, &flags);
  std::string shown = cli::route_prefix_text(prefix->addr.data(), prefix->length);
  // A refusal is an answer, so it goes to stdout through say() with "redistribute" false. The exit
  // code is still kExitNotFound, which lets a script test the result without reading the output.
  if (!may) {
    say(global,
        Json{{"client", client}, {"dst", shown}, {"redistribute", false}},
        client + " may not redistribute " + shown);
    return end(kExitNotFound);
  }
  // With only held paths there is no owner to report: the name is not looked up, and the JSON has
  // "held" true without the protocol, distance, metric, tag and type fields.
  bool held = (flags & MORVA_NH_FLAG_HELD) != 0;
  const std::string owner = held ? std::string() : cli::client_name_at(info.owner);
  Json json{{"client", client}, {"dst", shown}, {"redistribute", true}, {"held", held}};
  std::string text = client + " may redistribute " + shown;
  if (held) {
    text += " (held paths only)";
  } else {
    json["protocol"] = owner;
    json["owner_type"] = info.owner_type;
    json["distance"] = info.distance;
    json["metric"] = info.metric;
    json["tag"] = info.tag;
    json["route_type"] = morva_route_type2str(info.route_type);
    json["route_type_id"] = info.route_type;
    text += " from " + owner + " distance " + std::to_string(info.distance) + " metric " +
            std::to_string(info.metric) + " tag " + std::to_string(info.tag);
  }
  say(global, json, text);
  return end(kExitOk);
}

int converged(const GlobalOptions& global, const std::string& client, const std::string& table) {
  TableChoice choice;
  // "default" leaves the choice as constructed, with no id, and resolve_table() picks the table.
  // Any other text, such as "0x10", is passed on as the id.
  if (table != "default") choice.id_text = table;
  uint32_t tid;
  if (int status = begin(global, choice, &tid)) return status;
  // Checked first, so that a mistyped client name is not reported as a client that has not
  // converged. Both exit with kExitNotFound, but only the second prints an object.
  if (!morva_get_pib(client.c_str())) return none(global, "no client \"" + client + "\"");
  bool yes = morva_clt_is_converged(tid, client.c_str()) != 0;
  say(global, Json{{"client", client}, {"table", table_id_text(tid)}, {"converged", yes}},
      client + (yes ? " has converged in table " : " has not converged in table ") +
          table_id_text(tid));
  // The exit code repeats the answer, so a script can wait for convergence by testing it alone.
  return end(yes ? kExitOk : kExitNotFound);
}

}  // namespace morva::tool
