// The commands of `morva`.  Each returns its exit code: kExitOk, kExitNotFound or kExitError.
#pragma once

#include <string>
#include <vector>

#include "command/session.h"

namespace morva::tool {

int show_tables(const GlobalOptions& global);
int show_clients(const GlobalOptions& global);

// Which routes of the table `show route` prints, as `ip route show` selects them.
enum class RouteSelect {
  all,
  exact,  // the route of the prefix
  root,   // the prefix and its more-specifics
  match,  // the routes covering the prefix: it and its less-specifics
};

struct ShowRouteOptions {
  TableChoice table;
  RouteSelect select = RouteSelect::all;
  std::string prefix;  // empty: every route of the table
  std::string client;  // non-empty: only the routes this client contributes to
  bool best_only = false;
};
int show_route(const GlobalOptions& global, const ShowRouteOptions& options);

int lookup(const GlobalOptions& global, const TableChoice& table, const std::string& address);
int resolve(const GlobalOptions& global, const TableChoice& table, const std::string& address);

struct PathOptions {
  TableChoice table;
  std::string dst, src;
  std::vector<uint16_t> flow;  // empty, or the two flow words a and b
};
int path(const GlobalOptions& global, const PathOptions& options);
int mpath(const GlobalOptions& global, const TableChoice& table, const std::string& src,
          const std::string& group);
int redist(const GlobalOptions& global, const TableChoice& table, const std::string& client,
           const std::string& prefix);
int converged(const GlobalOptions& global, const std::string& client, const std::string& table);

struct LoadOptions {
  std::string client;
  uint32_t client_type = 0;
  std::string file;  // "-" reads standard input
  TableChoice table;
  uint32_t distance = 1;
  bool signal_converged = false;
  bool quiet = false;
  bool replace = false;  // the client's routes are removed first
};
int load(const GlobalOptions& global, const LoadOptions& options);

struct DeleteOptions {
  std::string client;
  TableChoice table;
  std::vector<std::string> prefixes;  // every path of the client on each
  std::string file;                   // the paths a route file names; "-" standard input
};
int delete_routes(const GlobalOptions& global, const DeleteOptions& options);

struct FlushOptions {
  std::string client;
  TableChoice table;
  bool one_table = false;  // the table given by name (--vrf/--table-name); else --table or all
};
int flush_routes(const GlobalOptions& global, const FlushOptions& options);
int deregister(const GlobalOptions& global, const std::string& client);

int show_counters(const GlobalOptions& global, const std::string& client);

struct MonitorOptions {
  TableChoice table;
  bool all_tables = true;
  uint64_t count = 0;  // stop after this many events; 0: until interrupted
  bool timestamp = false;
  std::string name;  // the monitor's own client name; empty: one made from the pid
};
int monitor(const GlobalOptions& global, const MonitorOptions& options);

struct DemoOptions {
  uint32_t prefixes = 200000;
  std::string server;  // path of morvad; empty: found next to morva
  bool keep_going = false;
};
int demo(const GlobalOptions& global, const DemoOptions& options);

}  // namespace morva::tool
