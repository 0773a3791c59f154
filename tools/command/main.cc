// morva: a window on the RIB of a running morvad, through libmorva.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>

#include "command/commands.h"

using namespace morva::tool;

namespace {

// A table id as --table takes it, checked while parsing so that a typo is a usage error.
const CLI::Validator kTableId(
    [](std::string& text) {
      // The number parsed here is thrown away, because the option stores the text itself in
      // id_text. CLI11 reads an empty string as "valid" and prints any other string as the error.
      uint32_t id;
      return parse_number(text, &id) ? std::string()
                                     : "\"" + text + "\" is not a table id (decimal or 0x hex)";
    },
    "TABLE", "table id");

// CLI11 writes through the TableChoice pointer while it parses, so the object has to outlive
// app.parse(). The callers in main() pass locals of main() for that reason.
void add_table_options(CLI::App* cmd, TableChoice* table) {
  auto* id = cmd->add_option("--table", table->id_text, "Table id (decimal or 0x hex)")
                 ->check(kTableId);
  // default_str() only sets the default that the help shows; it stores nothing in table->vrf.
  // Without the option the field keeps its initial value. --vrf and --table-name each rule out
  // --table but may be used together.
  cmd->add_option("--vrf", table->vrf, "VRF of the table, with --table-name")
      ->default_str("default")
      ->excludes(id);
  cmd->add_option("--table-name", table->table, "Table name within the VRF")
      ->default_str("base")
      ->excludes(id);
}

// `show route`'s words after the options: nothing, PREFIX, or a selector and PREFIX.
bool route_selector(const std::vector<std::string>& words, ShowRouteOptions* options) {
  // Without words the options stay untouched, which leaves show_route() with no prefix to narrow
  // the listing to.
  if (words.empty()) return true;
  options->select = RouteSelect::exact;
  // The prefix is the last word in both forms. "2001:db8::/32" alone stays exact, while "root
  // 2001:db8::/32" has the same last word and takes its selector from words[0]. The option accepts
  // at most two words, so none can be lost in between.
  options->prefix = words.back();
  if (words.size() == 1) return true;
  if (words[0] == "root") {
    options->select = RouteSelect::root;
  } else if (words[0] == "match") {
    options->select = RouteSelect::match;
  } else if (words[0] != "exact") {
    // select and prefix are already set at this point, but the caller leaves on false without
    // using them.
    std::fprintf(stderr, "morva: \"%s\" is not exact, root or match\n", words[0].c_str());
    return false;
  }
  return true;
}

// The first word that stands where a command should and names none; null when there is none.
// CLI11 would take it for a stray argument and only say that a subcommand is required.
const char* unknown_command(CLI::App& app, int argc, char** argv) {
  // Follows argv down the command tree without parsing it. For "morva --vdc 3 show rute", --vdc
  // takes the 3 with it, "show" moves level down to that command, and "rute" matches none of its
  // subcommands, so "rute" is returned.
  CLI::App* level = &app;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    // After "--" no word is judged here; the rest is left to the parser.
    if (word == "--") return nullptr;
    // A lone "-" is too short to count as an option, so it is treated like any other word.
    if (word.size() > 1 && word[0] == '-') {
      // In the form --vdc=3 the value is part of the same word, so there is no following word to
      // skip.
      if (word.find('=') != std::string::npos) continue;
      // Options of this level and the levels above (they fall through); one that takes a value
      // takes the next word with it.
      for (CLI::App* at = level; at; at = at->get_parent()) {
        // An option that no level knows is skipped as a single word, and app.parse() reports it
        // later.
        const CLI::Option* opt = at->get_option_no_throw(word);
        if (!opt) continue;
        // A flag expects no items and so skips nothing. For an option with a value, i moves on by
        // the least number of words it takes, at least one; without this, the 3 of "--vdc 3" would
        // be taken for a command.
        if (opt->get_items_expected_max() > 0 && !opt->get_positional())
          i += std::max(1, opt->get_items_expected_min());
        break;
      }
      continue;
    }
    // The filter that accepts everything matters: without a filter CLI11 returns only the
    // subcommands already parsed, and nothing has been parsed yet.
    auto subs = level->get_subcommands([](CLI::App*) { return true; });
    if (subs.empty()) return nullptr;  // the command's own arguments from here on
    CLI::App* next = nullptr;
    for (CLI::App* sub : subs) {
      if (sub->check_name(word)) next = sub;
    }
    // The pointer returned is into argv, so it stays valid for the message main() prints.
    if (!next) return argv[i];
    level = next;
  }
  return nullptr;
}

}  // namespace

// Builds the command tree, then parses. Options write into locals of main() and the callbacks
// refer to those same locals, so each of them must be declared at this level, not in an inner
// block that ends before app.parse().
int main(int argc, char** argv) {
  CLI::App app{
      "morva: show and feed the IPv6 RIB of a running morvad.\n"
      "Exit codes: 0 ok, 1 not found, 2 usage or error.",
      "morva"};
  // Exactly one command per run, so a single status variable is enough to carry the result out of
  // the callbacks.
  app.require_subcommand(1);
  // --vdc, --rundir and --json may come after the command too; subcommands inherit this.
  app.fallthrough();
  GlobalOptions global;
  uint32_t vdc = 0;
  auto* vdc_opt = app.add_option("--vdc", vdc, "Virtual device context (default: $MORVA_VDC or 1)")
                     ->check(CLI::Range(0u, 9999u));
  app.add_option(
      "--rundir", global.rundir,
      "Runtime base directory (default: $MORVA_RUNDIR, else /run/morva or a per-user one)");
  app.add_flag("-j,--json", global.json,
               "Write JSON instead of text; tables stream route by route");
  app.add_flag("-p,--pretty", global.pretty, "Indent JSON output (implies --json)");
  app.set_version_flag("--version", "morva " MORVA_VERSION);

  int status = kExitOk;
  // Wraps a command into a CLI11 callback that first settles the global options and then keeps the
  // command's exit code in status. fn is captured by copy because it is a parameter of run and is
  // gone when run returns; the rest are references to locals of main().
  auto run = [&](auto fn) {
    return [&, fn] {
      // Tests whether --vdc was given, not its value, since 0 is a valid id. Without the option
      // global.vdc is left alone, so the default from elsewhere still applies.
      if (*vdc_opt) global.vdc = vdc;
      // Has to come before fn(), so that commands need to test only global.json to choose the
      // output form.
      if (global.pretty) global.json = true;
      // When the settings cannot be applied the command is not run at all.
      status = apply_platform_settings(global) ? fn() : kExitError;
    };
  };

  auto* show = app.add_subcommand("show", "Show tables, clients or routes")->require_subcommand(1);
  show->add_subcommand("tables", "List the routing tables with their state and route count")
      ->callback(run([&] { return show_tables(global); }));
  show->add_subcommand("clients", "List the registered clients and the tables they are in")
      ->callback(run([&] { return show_clients(global); }));
  ShowRouteOptions route_opts;
  auto* show_route_cmd = show->add_subcommand(
      "route", "All routes of a table in prefix order, or the route of PREFIX");
  add_table_options(show_route_cmd, &route_opts.table);
  show_route_cmd->add_option("--client", route_opts.client,
                             "Only routes this client contributes to");
  show_route_cmd->add_flag("--best", route_opts.best_only, "Only best paths, and their routes");
  // The words are collected raw, since the meaning of the first depends on how many there are.
  // route_selector() sorts them out in the callback, once parsing has gathered them all.
  std::vector<std::string> route_words;
  show_route_cmd
      ->add_option("selector", route_words,
                   "[exact|root|match] PREFIX: the route of PREFIX (exact, the default), PREFIX "
                   "and its more-specifics (root), or the routes covering it (match); "
                   "\"default\" is ::/0")
      ->expected(1, 2);
  show_route_cmd->callback(run([&] {
    // route_selector() has already printed the reason, so only the exit code is left to give.
    if (!route_selector(route_words, &route_opts)) return kExitError;
    return show_route(global, route_opts);
  }));

  TableChoice lookup_table;
  std::string lookup_addr;
  auto* lookup_cmd =
      app.add_subcommand("lookup", "Longest-match route of ADDR, with the matched prefix");
  add_table_options(lookup_cmd, &lookup_table);
  lookup_cmd->add_option("address", lookup_addr, "IPv6 address")->required();
  lookup_cmd->callback(run([&] { return lookup(global, lookup_table, lookup_addr); }));

  TableChoice resolve_table_choice;
  std::string resolve_addr;
  auto* resolve_cmd =
      app.add_subcommand("resolve", "Gateway, interface and table through which ADDR is reached");
  add_table_options(resolve_cmd, &resolve_table_choice);
  resolve_cmd->add_option("address", resolve_addr, "IPv6 address")->required();
  resolve_cmd->callback(run([&] { return resolve(global, resolve_table_choice, resolve_addr); }));

  PathOptions path_opts;
  auto* path_cmd =
      app.add_subcommand("path", "The load-share path the forwarding plane gives a flow");
  add_table_options(path_cmd, &path_opts.table);
  path_cmd->add_option("dst", path_opts.dst, "Destination address")->required();
  path_cmd->add_option("src", path_opts.src, "Source address")->required();
  // Both words are taken together, so path() can tell from a size of 2 that the option was given.
  // Without it the flow is 0 0.
  path_cmd->add_option("--flow", path_opts.flow, "The flow's two 16-bit words A B")->expected(2);
  path_cmd->callback(run([&] { return path(global, path_opts); }));

  TableChoice mpath_table;
  std::string mpath_src, mpath_grp;
  auto* mpath_cmd =
      app.add_subcommand("mpath", "Reverse path of multicast source SRC for group GRP");
  add_table_options(mpath_cmd, &mpath_table);
  mpath_cmd->add_option("src", mpath_src, "Source address")->required();
  mpath_cmd->add_option("group", mpath_grp, "Group address")->required();
  mpath_cmd->callback(run([&] { return mpath(global, mpath_table, mpath_src, mpath_grp); }));

  TableChoice redist_table;
  std::string redist_client, redist_prefix;
  auto* redist_cmd =
      app.add_subcommand("redist", "May CLIENT redistribute PREFIX, and from which owner?");
  add_table_options(redist_cmd, &redist_table);
  redist_cmd->add_option("client", redist_client, "Client name")->required();
  redist_cmd->add_option("prefix", redist_prefix, "Prefix")->required();
  redist_cmd->callback(
      run([&] { return redist(global, redist_table, redist_client, redist_prefix); }));

  std::string conv_client, conv_table;
  auto* conv_cmd = app.add_subcommand(
      "converged", "Has CLIENT signalled convergence in TABLE?  Exit 0 yes, 1 no");
  conv_cmd->add_option("client", conv_client, "Client name")->required();
  // Either validator is enough: "default" fails as a number but passes the second. converged()
  // then turns that word into an empty TableChoice.
  conv_cmd->add_option("table", conv_table, "Table id, or \"default\"")
      ->required()
      ->check(kTableId | CLI::IsMember({"default"}));
  conv_cmd->callback(run([&] { return converged(global, conv_client, conv_table); }));

  LoadOptions load_opts;
  auto* load_cmd = app.add_subcommand(
      "load",
      "Register a client and feed it a route file, one route per line:\n"
      "  PREFIX [via GATEWAY | recursive ADDRESS | blackhole] [dev IOD|NAME] [distance N]\n"
      "         [metric N] [tag N] [type N|NAME] [table ID]\n"
      "PREFIX may be \"default\"; a PREFIX alone followed by \"nexthop ...\" lines has several\n"
      "paths: what `morva show route` prints loads back.  A line without via, recursive or\n"
      "blackhole is an attached route on its dev; '#' starts a comment.  Bad lines are reported\n"
      "with their number and skipped; exit 2 when there were any, or when the server refused\n"
      "routes (reported by reason).");
  load_cmd->add_option("--client", load_opts.client, "Client name (1 to 32 characters)")
      ->required();
  load_cmd->add_option("--type", load_opts.client_type, "Client type, 0 to 21")
      ->check(CLI::Range(0, 21));
  add_table_options(load_cmd, &load_opts.table);
  load_cmd->add_option("--distance", load_opts.distance, "Distance of lines without one")
      ->check(CLI::Range(0, 255));
  load_cmd->add_flag("--converged", load_opts.signal_converged,
                     "Signal convergence in every table once the file is sent");
  load_cmd->add_flag("-q,--quiet", load_opts.quiet, "No progress bar");
  load_cmd->add_flag("--replace", load_opts.replace,
                     "Remove the client's routes first; without, the file adds to them");
  load_cmd->add_option("file", load_opts.file, "Route file, or - for standard input")->required();
  load_cmd->callback(run([&] { return load(global, load_opts); }));

  std::string counters_client;
  // Added to show, not to app, so the command is "morva show counters". Without --client the name
  // passed on is empty.
  auto* counters_cmd = show->add_subcommand(
      "counters", "What the server has counted: for itself, and per client (routes, requests, "
                  "refused records and why)");
  counters_cmd->add_option("--client", counters_client, "Only this client's counters");
  counters_cmd->callback(run([&] { return show_counters(global, counters_client); }));

  DeleteOptions delete_opts;
  auto* delete_cmd = app.add_subcommand(
      "delete",
      "Delete a client's routes: every path of the client on each PREFIX, or the paths a route\n"
      "file names (--file, read as load reads it).  Exit 1 when a PREFIX is not the client's.");
  delete_cmd->add_option("--client", delete_opts.client, "The client whose routes go")
      ->required();
  add_table_options(delete_cmd, &delete_opts.table);
  delete_cmd->add_option("--file", delete_opts.file, "Route file of paths to delete, or -");
  delete_cmd->add_option("prefix", delete_opts.prefixes, "Prefixes; \"default\" is ::/0");
  delete_cmd->callback(run([&] {
    // CLI11 requires neither the prefixes nor --file, because either one is enough and both may be
    // given. The case of having neither is therefore caught here, before anything is deleted.
    if (delete_opts.prefixes.empty() && delete_opts.file.empty()) {
      std::fprintf(stderr, "morva: delete needs a PREFIX or --file\n");
      return kExitError;
    }
    return delete_routes(global, delete_opts);
  }));

  FlushOptions flush_opts;
  auto* flush_cmd = app.add_subcommand(
      "flush", "Remove every route of a client, in every table or in the one given");
  flush_cmd->add_option("--client", flush_opts.client, "The client whose routes go")->required();
  add_table_options(flush_cmd, &flush_opts.table);
  flush_cmd->callback(run([&] {
    flush_opts.one_table = flush_cmd->count("--vrf") + flush_cmd->count("--table-name") > 0;
    return flush_routes(global, flush_opts);
  }));

  std::string dereg_client;
  auto* dereg_cmd = app.add_subcommand(
      "deregister", "Deregister CLIENT: it leaves the RIB, and its routes with it");
  dereg_cmd->add_option("client", dereg_client, "Client name")->required();
  dereg_cmd->callback(run([&] { return deregister(global, dereg_client); }));

  MonitorOptions monitor_opts;
  auto* monitor_cmd = app.add_subcommand(
      "monitor",
      "Watch the RIB change, one line per change as ip monitor prints them (one JSON object a\n"
      "line with -j): routes added, changed and removed with their best paths, clients\n"
      "registering and leaving, convergence signals.  Until interrupted.");
  add_table_options(monitor_cmd, &monitor_opts.table);
  // monitor() treats a count of 0 as no limit.
  monitor_cmd->add_option("--count", monitor_opts.count, "Stop after this many changes");
  monitor_cmd->add_flag("-t,--timestamp", monitor_opts.timestamp, "Prefix each with the time");
  monitor_cmd->add_option("--name", monitor_opts.name,
                          "The monitor's own client name (default: monitor-PID)");
  monitor_cmd->callback(run([&] {
    // Counts the options given instead of looking at their values, so "--vrf default" narrows the
    // watch to one table even though it names the default.
    monitor_opts.all_tables = monitor_cmd->count("--table") + monitor_cmd->count("--vrf") +
                                  monitor_cmd->count("--table-name") ==
                              0;
    return monitor(global, monitor_opts);
  }));

  DemoOptions demo_opts;
  auto* demo_cmd = app.add_subcommand(
      "demo",
      "Run the whole system once: a private morvad, three clients, an Internet-like table,\n"
      "lookups, resolutions, a load-share path, a redistribution decision and measured rates;\n"
      "then stop the server and remove everything it made.");
  demo_cmd->add_option("--prefixes", demo_opts.prefixes, "BGP prefixes to feed")
      ->check(CLI::Range(1000u, 1000000u));
  demo_cmd->add_option("--server", demo_opts.server,
                       "Path of morvad (default: found next to morva)");
  demo_cmd->callback(run([&] { return demo(global, demo_opts); }));

  // Must come after the last add_subcommand() and add_option(), since it looks words up in the
  // finished tree, and before app.parse(), which would report the same mistake less clearly.
  if (const char* word = unknown_command(app, argc, argv)) {
    std::fprintf(stderr, "morva: unknown command \"%s\"; see morva --help\n", word);
    return kExitError;
  }
  try {
    // The chosen command runs inside this call, through its callback, and leaves its exit code in
    // status.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests arrive here as exceptions too; exit() prints their text and
    // returns 0. CLI11 has its own codes for real errors, and these are all folded into kExitError
    // to keep to the exit codes the help promises.
    int code = app.exit(e);
    return code == 0 ? kExitOk : kExitError;
  }
  return status;
}
