// morva load: registers a client and feeds it a route file through the library's batches.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

#include "cli/json_text.h"
#include "cli/route_file.h"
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

constexpr unsigned kRegisterSeconds = 10;

void on_register_timeout(int) {
  static const char kText[] =
      "morva: the RIB server did not register the client within 10 s; is another running process "
      "registered under that name?\n";
  ssize_t ignored = write(2, kText, sizeof kText - 1);
  (void)ignored;
  _exit(kExitError);
}

}  // namespace

int load(const GlobalOptions& global, const LoadOptions& options) {
  std::ifstream file;
  std::istream* in = &std::cin;
  uint64_t total_bytes = 0;
  if (options.file != "-") {
    file.open(options.file);
    if (!file) {
      std::fprintf(stderr, "morva: cannot read %s: %s\n", options.file.c_str(),
                   std::strerror(errno));
      return kExitError;
    }
    struct stat st {};
    if (stat(options.file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total_bytes = uint64_t(st.st_size);
    in = &file;
  }
  if (options.client.empty() || options.client.size() >= MORVA_NAME_LEN) {
    std::fprintf(stderr, "morva: a client name has 1 to %d characters\n", MORVA_NAME_LEN - 1);
    return kExitError;
  }
  uint32_t handle = MTS_NO_HANDLE;
  if (!start_library(&handle)) return kExitError;
  auto table = resolve_table(options.table);
  if (!table) {
    stop_library(handle);
    return kExitNotFound;
  }
  morva_reg_info info{};
  info.name = options.client.c_str();
  info.mts_handle = handle;
  info.client_type = uint16_t(options.client_type);
  // The library waits up to 90 s for the server to create the client; the server never does
  // while another live process holds the name, so say so sooner.
  struct sigaction action {};
  action.sa_handler = on_register_timeout;
  sigaction(SIGALRM, &action, nullptr);
  alarm(kRegisterSeconds);
  morva_pib* client = morva_register(&info);
  alarm(0);
  if (!client) {
    if (errno == ECONNREFUSED && *morva_last_refusal() != '\0') {
      std::fprintf(stderr, "morva: the RIB server refused client \"%s\": %s\n",
                   options.client.c_str(), morva_last_refusal());
      stop_library(handle);
      return kExitError;
    }
    std::fprintf(stderr, "morva: the RIB server did not register client \"%s\"\n",
                 options.client.c_str());
    stop_library(handle);
    return kExitError;
  }

  cli::RouteDefaults defaults;
  defaults.table_id = *table;
  defaults.distance = uint8_t(options.distance);
  std::vector<morva_route_add_rec> batch;
  batch.reserve(kBatchRecords);
  size_t sent = 0, bad = 0;
  bool send_failed = false;
  uint64_t bytes = 0;
  const bool bar = !options.quiet && isatty(2);
  Progress progress(bar, total_bytes);
  auto flush = [&] {
    if (batch.empty() || send_failed) return;
    if (!morva_add_route_buf(client, batch.data(), uint32_t(batch.size()), 0)) {
      std::fprintf(stderr, "morva: sending routes failed: %s\n", std::strerror(errno));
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
    if (batch.size() == kBatchRecords) flush();
    return !send_failed;
  };
  handlers.on_error = [&](const cli::LineError& error) {
    ++bad;
    std::fprintf(stderr, "%s%s:%zu: %s\n", bar ? "\r\033[K" : "", shown.c_str(), error.line,
                 error.reason.c_str());
  };
  handlers.on_line = [&](uint64_t read) {
    bytes = read;
    progress.update(bytes, sent + batch.size());
  };
  cli::read_route_file(*in, defaults, handlers);
  flush();
  progress.update(bytes, sent, true);
  progress.done();
  if (!send_failed && options.signal_converged && !morva_clt_set_converged_all(client)) {
    std::fprintf(stderr, "morva: the convergence signal failed: %s\n", std::strerror(errno));
    send_failed = true;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double rate = seconds > 0 ? double(sent) / seconds : 0;
  if (global.json) {
    std::printf("%s\n", cli::JsonObject()
                            .field("client", options.client)
                            .field("file", shown)
                            .field("routes", uint64_t(sent))
                            .field("bad_lines", uint64_t(bad))
                            .field("seconds", seconds)
                            .field("routes_per_second", rate)
                            .field("ok", !send_failed)
                            .str()
                            .c_str());
  } else {
    std::printf("client %s: sent %zu routes from %s in %.3f s (%.0f routes/s), %zu bad lines\n",
                options.client.c_str(), sent, shown.c_str(), seconds, rate, bad);
  }
  // The client stays registered: its routes live on in the RIB after this process ends.
  stop_library(handle);
  return send_failed || bad ? kExitError : kExitOk;
}

}  // namespace morva::tool
