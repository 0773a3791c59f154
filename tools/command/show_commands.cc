// show tables, show clients, show route.
#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/json_out.h"
#include "cli/prefix_text.h"
#include "cli/route_format.h"
#include "cli/route_view.h"
#include "cli/route_walk.h"
#include "command/commands.h"

namespace morva::tool {

using cli::Json;
using cli::JsonArrayStream;

namespace {

// One table copied out of the RIB, so that printing needs no pointer into it.
struct TableRow {
  uint32_t id;
  uint32_t state;
  uint32_t routes;  // the server's own count, so listing costs nothing per route
  std::string vrf, name;
};

// Collects the rows in walk order. The callback captures nothing, as the library takes a plain
// function pointer, and reaches the vector through arg.
std::vector<TableRow> read_tables() {
  std::vector<TableRow> rows;
  morva_get_each_tib(
      [](morva_tib* tib, void* arg) {
        static_cast<std::vector<TableRow>*>(arg)->push_back({tib->table_id, tib->state,
                                                             tib->route_count,
                                                             cli::name_text(tib->vrf_name),
                                                             cli::name_text(tib->table_name)});
        return 0;
      },
      &rows);
  return rows;
}

}  // namespace

// Reads all rows before it prints the first. Only the JSON form closes the stream, and the column
// header belongs to the text form alone.
int show_tables(const GlobalOptions& global) {
  if (!start_library()) return kExitError;
  std::vector<TableRow> rows = read_tables();
  JsonArrayStream json(stdout, global.pretty);
  if (!global.json)
    std::printf("%-10s  %-16s  %-16s  %-14s  %s\n", "ID", "VRF", "TABLE", "STATE", "ROUTES");
  for (const TableRow& t : rows) {
    if (global.json) {
      json.add(Json{{"table", table_id_text(t.id)},
                    {"vrf", t.vrf},
                    {"name", t.name},
                    {"state", u6tib_state2str(t.state)},
                    {"routes", t.routes}});
    } else {
      std::printf("%-10s  %-16s  %-16s  %-14s  %u\n", table_id_text(t.id).c_str(), t.vrf.c_str(),
                  t.name.c_str(), u6tib_state2str(t.state), t.routes);
    }
  }
  if (global.json) json.close();
  // start_library() was called without a handle pointer and has closed its connection, so only the
  // library is left to stop.
  stop_library(MTS_NO_HANDLE);
  return kExitOk;
}

namespace {

// One client with the tables it has an entry in, copied out during the walk for printing
// afterwards.
struct ClientRow {
  std::string name;
  unsigned index;
  uint32_t type, flags;
  uint64_t epid;
  std::vector<std::pair<uint32_t, bool>> tables;  // table id, converged
};

}  // namespace

// Lists the table ids first, then asks for each client and each id whether the client has an entry
// there: 3 clients and 4 tables take 12 lookups.
int show_clients(const GlobalOptions& global) {
  if (!start_library()) return kExitError;
  std::vector<uint32_t> table_ids;
  for (const TableRow& t : read_tables()) table_ids.push_back(t.id);
  // The callback has a single void* argument, so its input and output travel together.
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
          // A table without an entry for this client is left out of the row, which differs from
          // one listed as not converged.
          if (const morva_nib* nib = morva_get_nib_by_tid(pib, id))
            row.tables.push_back({id, (nib->flags & MORVA_NIB_FLAG_CONVERGED) != 0});
        }
        w->rows.push_back(std::move(row));
        return 0;
      },
      &walk);
  JsonArrayStream json(stdout, global.pretty);
  if (!global.json)
    std::printf("%-32s  %5s  %4s  %-10s  %s\n", "NAME", "INDEX", "TYPE", "FLAGS", "TABLES");
  for (const ClientRow& c : walk.rows) {
    if (global.json) {
      Json tables = Json::array();
      for (auto& [id, conv] : c.tables)
        tables.push_back(Json{{"table", table_id_text(id)}, {"converged", conv}});
      json.add(Json{{"name", c.name},
                    {"index", c.index},
                    {"type", c.type},
                    {"flags", c.flags},
                    {"multicast", (c.flags & MORVA_PIB_FLAG_MULTICAST) != 0},
                    {"endpoint", c.epid},
                    {"tables", tables}});
    } else {
      // Builds one column such as "0x000000fe 0x000000ff(converged)"; a client without tables
      // shows "-" so that the column is never blank.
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
  RoutePrinter(const GlobalOptions& global, bool best_only)
      : json_(global.json), best_only_(best_only), stream_(stdout, global.pretty) {}
  // Takes its own copy because best_only_ erases paths from it. A route with three paths, one of
  // them best, prints with that one; a route with no best path is skipped.
  void print(cli::RouteView r) {
    if (best_only_) {
      std::erase_if(r.paths, [](const cli::PathView& p) { return !p.best; });
      if (r.paths.empty()) return;
    }
    // Counted after the filter, so show_route() treats an exact route without a best path as not
    // found when only best paths are wanted.
    ++printed_;
    if (json_) {
      stream_.add(cli::route_json(r));
    } else {
      std::fputs(cli::route_text(r).c_str(), stdout);
    }
  }
  // Call once after the last print(), also when nothing was printed, so that the JSON array is
  // closed.
  void finish() {
    if (json_) stream_.close();
  }
  size_t printed() const { return printed_; }

 private:
  bool json_;
  bool best_only_;
  JsonArrayStream stream_;
  size_t printed_ = 0;
};

// The route of exactly `p`, when it is there and (with `only`) the client contributes to it.
std::optional<cli::RouteView> exact_route(uint32_t table, const cli::Prefix& p,
                                          const morva_pib* only) {
  std::optional<cli::RouteView> view;
  // Lookup, client test and copy share one hold of the lock, because rte points into the RIB. The
  // caller prints the returned copy with the lock released.
  morva_acquire_rdlock();
  morva_rte* rte = morva_get_route(table, p.addr.data(), p.length);
  if (rte && (!only || morva_is_pib_on_route(rte, only, table)))
    view = cli::read_route(rte, p.addr.data(), p.length);
  morva_release_rdlock();
  return view;
}

// `p` masked to its first `length` bits.
cli::Prefix shortened(const cli::Prefix& p, unsigned length) {
  // Starts from an all-zero address and copies single bits, highest first: bit 10 is mask 0x20 of
  // byte 1. With length 3 a first byte of 0xAC becomes 0xA0. `length` must not exceed that of `p`,
  // or bits beyond the prefix would be copied.
  cli::Prefix out{{}, uint8_t(length)};
  for (unsigned bit = 0; bit < length; ++bit) {
    const uint8_t mask = uint8_t(0x80u >> (bit % 8));
    out.addr[bit / 8] |= p.addr[bit / 8] & mask;
  }
  return out;
}

}  // namespace

// Checks the prefix before connecting, so a typing error is reported without a server and gives
// kExitError. An unknown table or client gives kExitNotFound. The selections other than `all` read
// *wanted and so need a prefix in the options.
int show_route(const GlobalOptions& global, const ShowRouteOptions& options) {
  std::optional<cli::Prefix> wanted;
  if (!options.prefix.empty()) {
    wanted = cli::parse_route_prefix(options.prefix);
    if (!wanted) {
      std::fprintf(stderr, "morva: bad prefix \"%s\"\n", options.prefix.c_str());
      return kExitError;
    }
  }
  if (!start_library()) return kExitError;
  std::optional<uint32_t> table = resolve_table(options.table);
  const morva_pib* client = nullptr;
  // The client is looked up only once the table is known, so a wrong table gives one message, not
  // two.
  if (table && !options.client.empty()) {
    client = morva_get_pib(options.client.c_str());
    if (!client) std::fprintf(stderr, "morva: no client \"%s\"\n", options.client.c_str());
  }
  // Both failures leave through here because the library is running by now and has to be stopped.
  if (!table || (!options.client.empty() && !client)) {
    stop_library(MTS_NO_HANDLE);
    return kExitNotFound;
  }
  RoutePrinter printer(global, options.best_only);
  auto print = [&](const cli::RouteView& r) { printer.print(r); };
  // Without any client there is nothing that could have added a route.
  const morva_pib* walker = client ? client : any_client();
  int status = kExitOk;
  switch (options.select) {
    case RouteSelect::all:
      // `walker` is where the walk starts, while `client` is the filter; a null `client` leaves
      // the routes unfiltered.
      cli::walk_routes(walker, *table, client, print);
      break;
    case RouteSelect::root:
      cli::walk_routes_within(walker, *table, client, *wanted, print);
      break;
    case RouteSelect::match:
      // The covering routes, least specific first: one exact lookup per length.
      for (unsigned length = 0; length <= wanted->length; ++length) {
        // Length 0 is the default route and the last length the prefix itself, so a /24 makes 25
        // lookups. The lock is taken anew for each, so the RIB may change between them.
        if (auto r = exact_route(*table, shortened(*wanted, length), client)) print(*r);
      }
      break;
    case RouteSelect::exact:
      if (auto r = exact_route(*table, *wanted, client)) print(*r);
      // Asked for one route by name: its absence is an answer of its own.
      if (printer.printed() == 0) {
        std::fprintf(stderr, "morva: no route %s\n", options.prefix.c_str());
        status = kExitNotFound;
      }
      break;
  }
  // Reached after a missed exact lookup too, so the JSON output is complete even with exit code
  // kExitNotFound.
  printer.finish();
  stop_library(MTS_NO_HANDLE);
  return status;
}

}  // namespace morva::tool
