// morva load: registers a client and feeds it a route file through the library's batches.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

#include "cli/json_out.h"
#include "cli/route_file.h"
#include "command/client_session.h"
#include "command/commands.h"

namespace morva::tool {

namespace {

using Clock = std::chrono::steady_clock;

// Records per call of morva_add_route_buf; the library cuts each call into messages itself.
constexpr size_t kBatchRecords = 4 * MORVA_ADD_ROUTE_CHUNK;

// A bar on standard error, only when that is a terminal, redrawn at most ten times a second.
class Progress {
 public:
  Progress(bool enabled, uint64_t total_bytes) : enabled_(enabled), total_(total_bytes) {}
  void update(uint64_t bytes, size_t routes, bool force = false) {
    if (!enabled_) return;
    auto now = Clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    // Without a size, as for standard input, only the count is shown. With 500 of 2000 bytes read,
    // percent is 25 and filled is 7, so 7 marks are printed and padded to a width of 30.
    if (total_) {
      unsigned percent = unsigned(bytes * 100 / total_);
      int filled = int(percent * 30 / 100);
      std::fprintf(stderr, "\r[%-30.*s] %3u%% %zu routes", filled, "##############################",
                   percent, routes);
    } else {
      std::fprintf(stderr, "\r%zu routes", routes);
    }
    std::fflush(stderr);
  }
  void done() {
    if (enabled_) std::fputs("\n", stderr);
  }

 private:
  bool enabled_;
  uint64_t total_;
  Clock::time_point last_{};
};

}  // namespace

// The file is opened before the client is registered, so a bad path leaves the client untouched.
// Reading then fills batches, flush sends them, and the server's verdict decides the exit code
// together with bad lines and failed sends.
int load(const GlobalOptions& global, const LoadOptions& options) {
  std::ifstream file;
  uint64_t total_bytes = 0;
  if (!open_route_file(options.file, &file, &total_bytes)) return kExitError;
  std::istream* in = options.file == "-" ? &std::cin : &file;
  ClientSession session;
  // A load that adds to the client's routes resumes it; a replacing one registers without resume
  // and removes the routes below.
  if (int status = open_client(options.client, options.client_type, !options.replace, &session))
    return status;
  // Needs the library, which open_client has started. From here on, each return has to close the
  // session first.
  auto table = resolve_table(options.table);
  if (!table) {
    close_client(session);
    return kExitNotFound;
  }
  morva_pib* client = session.client;
  bool send_failed = false;
  if (options.replace) {
    errno = 0;
    // A failed removal sets send_failed, so no batch goes out on top of the old routes.
    send_failed = !request_went_out(morva_delete_all_routes(client, 0), "removing the routes");
  }

  cli::RouteDefaults defaults;
  defaults.table_id = *table;
  defaults.distance = uint8_t(options.distance);
  std::vector<morva_route_add_rec> batch;
  batch.reserve(kBatchRecords);
  size_t sent = 0, bad = 0;
  uint64_t bytes = 0;
  const bool bar = !options.quiet && isatty(2);
  Progress progress(bar, total_bytes);
  // sent grows only after a successful call, which makes it the number of records wait_for_server
  // can expect to see finished. After the first failure nothing more is sent.
  auto flush = [&] {
    if (batch.empty() || send_failed) return;
    errno = 0;
    const int ok = morva_add_route_buf(client, batch.data(), uint32_t(batch.size()), 0);
    if (!request_went_out(ok, "sending routes")) {
      send_failed = true;
    } else {
      sent += batch.size();
    }
    batch.clear();
  };
  const std::string shown = options.file == "-" ? "<stdin>" : options.file;
  auto start = Clock::now();
  cli::RouteFileHandlers handlers;
  handlers.on_route = [&](const morva_route_add_rec& rec) {
    batch.push_back(rec);
    // With B for kBatchRecords, 2B + 5 routes go out as two full batches from here and the last 5
    // from the flush after reading.
    if (batch.size() == kBatchRecords) flush();
    return !send_failed;
  };
  handlers.on_error = [&](const cli::LineError& error) {
    ++bad;
    // A bad line is counted and reported, and makes the exit code an error at the end. The escape
    // sequence wipes the bar so that the message starts on an empty line.
    std::fprintf(stderr, "%s%s:%zu: %s\n", bar ? "\r\033[K" : "", shown.c_str(), error.line,
                 error.reason.c_str());
  };
  handlers.on_line = [&](uint64_t read) {
    bytes = read;
    progress.update(bytes, sent + batch.size());
  };
  cli::read_route_file(*in, defaults, handlers);
  flush();
  // Forced, since the 100 ms limit could otherwise swallow the final count.
  progress.update(bytes, sent, true);
  progress.done();
  // Signalled only after the last batch, and only when no send has failed.
  if (!send_failed && options.signal_converged) {
    errno = 0;
    send_failed = !request_went_out(morva_clt_set_converged_all(client), "the convergence signal");
  }
  // The server answers no batch; what it made of the routes shows in the client's counters.
  const ServerVerdict verdict = wait_for_server(session, sent);
  if (!verdict.complete) {
    std::fprintf(stderr, "morva: the RIB server has finished with only %llu of the %zu routes\n",
                 static_cast<unsigned long long>(verdict.done), sent);
  }
  // Includes reading the file and waiting for the server, but not the removal under replace, which
  // ran before start was taken.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double rate = seconds > 0 ? double(sent) / seconds : 0;
  const std::string refusals = refusal_text(verdict);
  // One refused route among 1000 is enough for kExitError, even when the server took the other
  // 999.
  const bool ok = !send_failed && verdict.complete && verdict.refused == 0 && bad == 0;
  if (global.json) {
    cli::Json by_reason = cli::Json::object();
    for (int i = 0; i < MORVA_REFUSED_REASONS; ++i) {
      if (verdict.refused_by[i])
        by_reason[morva_refused_reason_name(uint32_t(i))] = verdict.refused_by[i];
    }
    cli::Json out = {{"client", options.client},
                     {"file", shown},
                     {"routes", sent},
                     {"bad_lines", bad},
                     {"refused", verdict.refused},
                     {"refused_by", by_reason},
                     {"complete", verdict.complete},
                     {"seconds", seconds},
                     {"routes_per_second", rate},
                     {"ok", ok}};
    cli::print_json(cli::Json::array({out}), global.pretty);
  } else {
    std::printf("client %s: sent %zu routes from %s in %.3f s (%.0f routes/s), %zu bad lines, "
                "%llu refused by the server%s%s%s\n",
                options.client.c_str(), sent, shown.c_str(), seconds, rate, bad,
                static_cast<unsigned long long>(verdict.refused), refusals.empty() ? "" : " (",
                refusals.c_str(), refusals.empty() ? "" : ")");
  }
  close_client(session);
  return ok ? kExitOk : kExitError;
}

}  // namespace morva::tool
