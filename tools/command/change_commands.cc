// delete, flush, deregister: a client's routes taken out of the RIB through the library's own
// requests, sent as that client (taken over with its routes kept, as an operator's session).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

#include "cli/json_out.h"
#include "cli/prefix_text.h"
#include "cli/route_file.h"
#include "cli/route_format.h"
#include "cli/route_walk.h"
#include "command/client_session.h"
#include "command/commands.h"

namespace morva::tool {
namespace {

using cli::Json;

// Deletion records per call; the library cuts each call into messages itself.
constexpr size_t kDeleteBatch = 4096;

// The client must be there already: registering a name that is not would make a new client.
int require_client(const std::string& name) {
  // The library is started just for this lookup and stopped again before open_client begins the
  // real session.
  if (!start_library()) return kExitError;
  const bool known = morva_get_pib(name.c_str()) != nullptr;
  stop_library(MTS_NO_HANDLE);
  if (known) return kExitOk;
  std::fprintf(stderr, "morva: no client \"%s\"\n", name.c_str());
  return kExitNotFound;
}

// Sends deletions in batches and waits for the server to have finished with them.
class Deleter {
 public:
  explicit Deleter(ClientSession& session) : session_(session) {}
  // Sends by itself at each full batch: of 5000 records, 4096 go out from here and the other 904
  // wait for the caller's flush(). A failure is not returned; callers see it through failed().
  void add(const morva_route_del_rec& rec) {
    batch_.push_back(rec);
    if (batch_.size() == kDeleteBatch) flush();
  }
  bool flush() {
    // An empty batch sends no request and counts as success. After one failure nothing more is
    // sent, so sent() stays at the batches that went out before it.
    if (batch_.empty() || failed_) return !failed_;
    // Cleared so that a value left by an earlier call cannot be taken for this one's.
    errno = 0;
    const int ok =
        morva_delete_route_buf(session_.client, batch_.data(), uint32_t(batch_.size()), 0);
    if (request_went_out(ok, "sending the deletions")) {
      // Counts records handed over, including those the server may refuse later; report() passes
      // this total to wait_for_server.
      sent_ += batch_.size();
    } else {
      failed_ = true;
    }
    batch_.clear();
    return !failed_;
  }
  bool failed() const { return failed_; }
  uint64_t sent() const { return sent_; }

 private:
  ClientSession& session_;
  std::vector<morva_route_del_rec> batch_;
  uint64_t sent_ = 0;
  bool failed_ = false;
};

// Says what the server made of the deletions; the exit code for them.
int report(const GlobalOptions& global, const ClientSession& session, const char* what,
           const Deleter& deleter, uint64_t not_there) {
  // The deleter must have been flushed by now, as records still in its batch are neither sent nor
  // counted.
  const ServerVerdict verdict = wait_for_server(session, deleter.sent());
  const bool ok = !deleter.failed() && verdict.complete && verdict.refused == 0;
  // `what` serves as the JSON key here and as the noun in the text line, so changing the word at a
  // call changes the JSON output.
  if (global.json) {
    cli::print_json(Json::array({Json{{"client", session.name},
                                      {what, deleter.sent()},
                                      {"not_found", not_there},
                                      {"refused", verdict.refused},
                                      {"complete", verdict.complete},
                                      {"ok", ok}}}),
                    global.pretty);
  } else {
    std::printf("client %s: %llu %s sent, %llu refused by the server%s%s%s\n",
                session.name.c_str(), static_cast<unsigned long long>(deleter.sent()), what,
                static_cast<unsigned long long>(verdict.refused),
                verdict.refused ? " (" : "", refusal_text(verdict).c_str(),
                verdict.refused ? ")" : "");
  }
  if (!verdict.complete)
    std::fprintf(stderr, "morva: the RIB server has not finished with the deletions\n");
  // An error outranks missing routes: with both, the exit code is kExitError.
  if (!ok) return kExitError;
  return not_there ? kExitNotFound : kExitOk;
}

// A route-file record as the deletion of that one path.
morva_route_del_rec deletion_of(const morva_route_add_rec& rec) {
  morva_route_del_rec del;
  // A nonzero rnh_len marks a recursive record, whose path is named by the next hop the client
  // gave, with interface 0. Otherwise gateway and interface together name the path.
  if (rec.rnh_len != 0) {
    morva_route_del_one_path(&del, rec.table_id, rec.prefix, rec.prefix_len, rec.rnh_addr, 0);
    // Set after the helper has filled the record, because the helper takes no length for the next
    // hop.
    del.rnh_len = rec.rnh_len;
  } else {
    morva_route_del_one_path(&del, rec.table_id, rec.prefix, rec.prefix_len, rec.gateway,
                             rec.iod);
  }
  return del;
}

}  // namespace

int delete_routes(const GlobalOptions& global, const DeleteOptions& options) {
  // Prefixes are parsed and the file opened before the client is taken over, so a mistyped prefix
  // ends the command with nothing deleted.
  std::vector<cli::Prefix> prefixes;
  for (const std::string& text : options.prefixes) {
    auto p = cli::parse_route_prefix(text);
    if (!p) {
      std::fprintf(stderr, "morva: bad prefix \"%s\"\n", text.c_str());
      return kExitError;
    }
    prefixes.push_back(*p);
  }
  std::ifstream file;
  uint64_t size = 0;
  if (!options.file.empty() && !open_route_file(options.file, &file, &size)) return kExitError;
  if (int status = require_client(options.client)) return status;
  ClientSession session;
  if (int status = open_client(options.client, 0, true, &session)) return status;
  auto table = resolve_table(options.table);
  if (!table) {
    // From open_client on, each way out has to close the session.
    close_client(session);
    return kExitNotFound;
  }
  Deleter deleter(session);
  uint64_t not_there = 0;
  for (const cli::Prefix& p : prefixes) {
    // The lock covers just the lookup and the ownership test. `rte` must not be used after the
    // release; the deletion names the route by prefix instead.
    morva_acquire_rdlock();
    morva_rte* rte = morva_get_route(*table, p.addr.data(), p.length);
    const bool held = rte && morva_is_pib_on_route(rte, session.client, *table);
    morva_release_rdlock();
    if (!held) {
      std::fprintf(stderr, "morva: client %s has no route %s\n", options.client.c_str(),
                   cli::route_prefix_text(p.addr.data(), p.length).c_str());
      // A prefix the client does not hold is skipped while the others are still deleted. Only
      // prefixes from the command line are checked this way; routes from the file are sent without
      // a lookup.
      ++not_there;
      continue;
    }
    morva_route_del_rec del;
    morva_route_del_all_paths(&del, *table, p.addr.data(), p.length);
    deleter.add(del);
  }
  size_t bad = 0;
  if (!options.file.empty()) {
    std::istream& in = options.file == "-" ? std::cin : file;
    cli::RouteDefaults defaults;
    // Applies to lines that name no table of their own.
    defaults.table_id = *table;
    const std::string shown = options.file == "-" ? "<stdin>" : options.file;
    cli::RouteFileHandlers handlers;
    handlers.on_route = [&](const morva_route_add_rec& rec) {
      deleter.add(deletion_of(rec));
      // Stops the reading after a failed send, since later records would not go out anyway.
      return !deleter.failed();
    };
    handlers.on_error = [&](const cli::LineError& e) {
      // Bad lines do not stop the good ones from being deleted, but the count turns the final exit
      // code into an error.
      ++bad;
      std::fprintf(stderr, "%s:%zu: %s\n", shown.c_str(), e.line, e.reason.c_str());
    };
    cli::read_route_file(in, defaults, handlers);
  }
  // Sends the last, partly filled batch; without it those records would be lost and missing from
  // the report.
  deleter.flush();
  int status = report(global, session, "deletions", deleter, not_there);
  close_client(session);
  return bad ? kExitError : status;
}

int flush_routes(const GlobalOptions& global, const FlushOptions& options) {
  if (int status = require_client(options.client)) return status;
  ClientSession session;
  if (int status = open_client(options.client, 0, true, &session)) return status;
  int status = kExitOk;
  if (options.table.id_text.empty() && !options.one_table) {
    // Every table at once: the server's own delete-all, one record-less request.
    errno = 0;
    const bool sent =
        request_went_out(morva_delete_all_routes(session.client, 0), "flushing the routes");
    if (sent) {
      // A delete-all carries no records; its request count says when the server has done it.
      const uint64_t asked = session.at_start.requests[MORVA_COUNT_DELETE_ALL] + 1;
      // Polls once a millisecond, for about ten seconds at least before giving up. With 3
      // delete-all requests counted at the start, it waits for the count to reach 4.
      for (int i = 0; i < 10000; ++i) {
        if (client_counters(session.client).requests[MORVA_COUNT_DELETE_ALL] >= asked) break;
        usleep(1000);
      }
    }
    // Success is judged by the routes left, not by how the wait ended, so running out of time is
    // no error in itself if the count is zero.
    const morva_client_counters now = client_counters(session.client);
    if (global.json) {
      cli::print_json(Json::array({Json{{"client", options.client},
                                        {"table", "all"},
                                        {"routes_left", now.routes},
                                        {"ok", sent && now.routes == 0}}}),
                      global.pretty);
    } else {
      std::printf("client %s: flushed from every table, %u routes left\n", options.client.c_str(),
                  now.routes);
    }
    status = sent && now.routes == 0 ? kExitOk : kExitError;
  } else if (auto table = resolve_table(options.table)) {
    // One table: every route of the client there, all its paths, as deletion records.
    Deleter deleter(session);
    // The walk is finished before the first deletion is sent, so it does not step through a table
    // its own deletions are changing. The price is one record in memory per route.
    std::vector<morva_route_del_rec> dels;
    // The client is both the walker and the filter, so other clients' routes are passed over
    // unless this one contributes to them.
    cli::walk_routes(session.client, *table, session.client, [&](const cli::RouteView& r) {
      morva_route_del_rec del;
      morva_route_del_all_paths(&del, *table, r.prefix.data(), r.length);
      dels.push_back(del);
    });
    for (const morva_route_del_rec& d : dels) deleter.add(d);
    deleter.flush();
    // The prefixes come from the table itself, so none is counted as not found. A client without
    // routes there sends nothing and reports zero.
    status = report(global, session, "routes", deleter, 0);
  } else {
    status = kExitNotFound;
  }
  close_client(session);
  return status;
}

int deregister(const GlobalOptions& global, const std::string& name) {
  if (int status = require_client(name)) return status;
  ClientSession session;
  if (int status = open_client(name, 0, true, &session)) return status;
  errno = 0;
  // A request that went out is only half of success; the loop below has to see the client
  // disappear as well.
  bool ok = request_went_out(morva_deregister(name.c_str()), "the deregistration");
  // The server removes the client's PIB, and with it its routes, once it has the request.
  bool gone = false;
  // Looks the name up once a millisecond, up to 5000 times, so about five seconds at least. The
  // loop is skipped when the request did not go out.
  for (int i = 0; ok && i < 5000 && !gone; ++i) {
    gone = morva_get_pib(name.c_str()) == nullptr;
    if (!gone) usleep(1000);
  }
  if (ok && !gone) std::fprintf(stderr, "morva: the RIB server still has client \"%s\"\n",
                                name.c_str());
  // JSON is printed on failure too, with "deregistered" false, while the text form prints its line
  // only on success.
  if (global.json) {
    cli::print_json(Json::array({Json{{"client", name}, {"deregistered", ok && gone}}}),
                    global.pretty);
  } else if (ok && gone) {
    std::printf("client %s deregistered\n", name.c_str());
  }
  // With the PIB removed, session.client may no longer be used, so the session ends through its
  // handle alone rather than through close_client.
  stop_library(session.handle);
  return ok && gone ? kExitOk : kExitError;
}

}  // namespace morva::tool
