// show tables, show clients, show route.
#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/json_text.h"
#include "cli/prefix_text.h"
#include "cli/route_format.h"
#include "cli/route_view.h"
#include "cli/route_walk.h"
#include "command/commands.h"

namespace morva::tool {

using cli::JsonArrayStream;
using cli::JsonObject;

namespace {

struct TableRow {
  uint32_t id;
  uint32_t state;
  std::string vrf, name;
};

std::vector<TableRow> read_tables() {
  std::vector<TableRow> rows;
  morva_get_each_tib(
      [](morva_tib* tib, void* arg) {
        static_cast<std::vector<TableRow>*>(arg)->push_back({tib->table_id, tib->state,
                                                             cli::name_text(tib->vrf_name),
                                                             cli::name_text(tib->table_name)});
        return 0;
      },
      &rows);
  return rows;
}

}  // namespace

int show_tables(const GlobalOptions& global) {
  if (!start_library()) return kExitError;
  std::vector<TableRow> rows = read_tables();
  JsonArrayStream json(stdout);
  if (!global.json)
    std::printf("%-10s  %-16s  %-16s  %-14s  %s\n", "ID", "VRF", "TABLE", "STATE", "ROUTES");
  for (const TableRow& t : rows) {
    uint32_t routes = morva_get_route_number(t.id);
    if (global.json) {
      json.add(JsonObject()
                   .field("id", t.id)
                   .field("id_hex", table_id_text(t.id))
                   .field("vrf", t.vrf)
                   .field("table", t.name)
                   .field("state", u6tib_state2str(t.state))
                   .field("routes", routes)
                   .str());
    } else {
      std::printf("%-10s  %-16s  %-16s  %-14s  %u\n", table_id_text(t.id).c_str(), t.vrf.c_str(),
                  t.name.c_str(), u6tib_state2str(t.state), routes);
    }
  }
  if (global.json) json.close();
  stop_library(MTS_NO_HANDLE);
  return kExitOk;
}

namespace {

struct ClientRow {
  std::string name;
  unsigned index;
  uint32_t type, flags;
  uint64_t epid;
  std::vector<std::pair<uint32_t, bool>> tables;  // table id, converged
};

}  // namespace

int show_clients(const GlobalOptions& global) {
  if (!start_library()) return kExitError;
  std::vector<uint32_t> table_ids;
  for (const TableRow& t : read_tables()) table_ids.push_back(t.id);
  struct Walk {
    std::vector<ClientRow> rows;
    const std::vector<uint32_t>* tables;
  } walk{{}, &table_ids};
  morva_get_each_pib(
      [](morva_pib* pib, void* arg) {
        auto* w = static_cast<Walk*>(arg);
        ClientRow row{cli::name_text(pib->name),  pib->client_index,
                      pib->client_type,           pib->flags,
                      morva_pib_sender_epid(pib), {}};
        for (uint32_t id : *w->tables) {
          if (const morva_nib* nib = morva_get_nib_by_tid(pib, id))
            row.tables.push_back({id, (nib->flags & MORVA_NIB_FLAG_CONVERGED) != 0});
        }
        w->rows.push_back(std::move(row));
        return 0;
      },
      &walk);
  JsonArrayStream json(stdout);
  if (!global.json)
    std::printf("%-32s  %5s  %4s  %-10s  %s\n", "NAME", "INDEX", "TYPE", "FLAGS", "TABLES");
  for (const ClientRow& c : walk.rows) {
    if (global.json) {
      std::string tables = "[";
      for (auto& [id, conv] : c.tables) {
        if (tables.size() > 1) tables += ',';
        tables += JsonObject().field("id", id).field("converged", conv).str();
      }
      json.add(JsonObject()
                   .field("name", c.name)
                   .field("index", c.index)
                   .field("type", c.type)
                   .field("flags", c.flags)
                   .field("multicast", (c.flags & MORVA_PIB_FLAG_MULTICAST) != 0)
                   .field("endpoint", c.epid)
                   .raw("tables", tables + "]")
                   .str());
    } else {
      std::string tables;
      for (auto& [id, conv] : c.tables) {
        if (!tables.empty()) tables += ' ';
        tables += table_id_text(id);
        if (conv) tables += "(converged)";
      }
      std::printf("%-32s  %5u  %4u  0x%08x  %s\n", c.name.c_str(), c.index, c.type, c.flags,
                  tables.empty() ? "-" : tables.c_str());
    }
  }
  if (global.json) json.close();
  stop_library(MTS_NO_HANDLE);
  return kExitOk;
}

namespace {

// Prints routes as the walk yields them.  Each step of the walk takes the reader lock once and
// copies one route out, so a slow reader of our output never holds up the server's writer.
class RoutePrinter {
 public:
  explicit RoutePrinter(bool json) : json_(json), stream_(stdout) {}
  void print(const cli::RouteView& r) {
    if (json_) {
      stream_.add(cli::route_json(r));
    } else {
      std::fputs(cli::route_text(r).c_str(), stdout);
    }
  }
  void finish() {
    if (json_) stream_.close();
  }

 private:
  bool json_;
  JsonArrayStream stream_;
};

}  // namespace

int show_route(const GlobalOptions& global, const ShowRouteOptions& options) {
  std::optional<cli::Prefix> wanted;
  if (!options.prefix.empty()) {
    wanted = cli::parse_prefix(options.prefix);
    if (!wanted) {
      std::fprintf(stderr, "morva: bad prefix \"%s\"\n", options.prefix.c_str());
      return kExitError;
    }
  }
  if (!start_library()) return kExitError;
  int status = kExitOk;
  std::optional<uint32_t> table = resolve_table(options.table);
  const morva_pib* client = nullptr;
  if (table && !options.client.empty()) {
    client = morva_get_pib(options.client.c_str());
    if (!client) std::fprintf(stderr, "morva: no client \"%s\"\n", options.client.c_str());
  }
  if (!table || (!options.client.empty() && !client)) {
    status = kExitNotFound;
  } else if (wanted) {
    cli::RouteView view;
    bool have = false;
    morva_acquire_rdlock();
    morva_rte* rte = morva_get_route(*table, wanted->addr.data(), wanted->length);
    if (rte && (!client || morva_is_pib_on_route(rte, client, *table))) {
      view = cli::read_route(rte, wanted->addr.data(), wanted->length);
      have = true;
    }
    morva_release_rdlock();
    if (have) {
      std::fputs(
          global.json ? (cli::route_json(view) + "\n").c_str() : cli::route_text(view).c_str(),
          stdout);
    } else {
      std::fprintf(stderr, "morva: no route %s\n", options.prefix.c_str());
      status = kExitNotFound;
    }
  } else {
    RoutePrinter printer(global.json);
    // Without any client there is nothing that could have added a route.
    const morva_pib* walker = client ? client : any_client();
    cli::walk_routes(walker, *table, client, [&](const cli::RouteView& r) { printer.print(r); });
    printer.finish();
  }
  stop_library(MTS_NO_HANDLE);
  return status;
}

}  // namespace morva::tool
