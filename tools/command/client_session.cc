/*
 * Opens a session as one RIB client and measures what the server makes of the requests sent in it.
 * open_client starts the library, registers the name under a time limit and stores the counters of
 * that moment as the baseline. The caller then sends its requests and passes their results through
 * request_went_out. wait_for_server polls client_counters until the growth since the baseline
 * covers the records sent. close_client comes last, since the waiting reads through the session's
 * client pointer.
 */
#include "command/client_session.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "command/session.h"

namespace morva::tool {
namespace {

constexpr unsigned kRegisterSeconds = 10;
// A server that has not finished with one more record for this long is not going to.
constexpr auto kServerStall = std::chrono::seconds(10);

void on_register_timeout(int) {
  static const char kText[] =
      "morva: the RIB server did not register the client within 10 s; is another running process "
      "registered under that name?\n";
  // Only async-signal-safe calls may run in a signal handler, hence write and _exit, which also
  // skips atexit handlers and stdio flushing. The size leaves out the terminating NUL.
  ssize_t ignored = write(2, kText, sizeof kText - 1);
  (void)ignored;
  _exit(kExitError);
}

}  // namespace

int open_client(const std::string& name, uint32_t client_type, bool resume, ClientSession* out) {
  if (name.empty() || name.size() >= MORVA_NAME_LEN) {
    std::fprintf(stderr, "morva: a client name has 1 to %d characters\n", MORVA_NAME_LEN - 1);
    return kExitError;
  }
  out->name = name;
  if (!start_library(&out->handle)) return kExitError;
  morva_reg_info info{};
  info.name = out->name.c_str();
  info.mts_handle = out->handle;
  info.client_type = uint16_t(client_type);
  if (resume) info.flags = MORVA_REG_OPT_RESUME;
  // The library waits up to 90 s for the server to create the client; the server never does
  // while another live process holds the name, so say so sooner.
  struct sigaction action {};
  action.sa_handler = on_register_timeout;
  // The handler must be in place before alarm, because the default action of SIGALRM ends the
  // process without a message.
  sigaction(SIGALRM, &action, nullptr);
  alarm(kRegisterSeconds);
  out->client = morva_register(&info);
  // Cancels the timer at once; left armed, it would end a longer command after 10 s. The errno
  // tested below is the one morva_register left.
  alarm(0);
  if (!out->client) {
    if (errno == ECONNREFUSED && *morva_last_refusal() != '\0') {
      std::fprintf(stderr, "morva: the RIB server refused client \"%s\": %s\n", name.c_str(),
                   morva_last_refusal());
    } else {
      std::fprintf(stderr, "morva: the RIB server did not register client \"%s\"\n",
                   name.c_str());
    }
    stop_library(out->handle);
    out->handle = MTS_NO_HANDLE;
    return kExitError;
  }
  // Taken after registration and before any request, so that later differences count this session
  // only.
  out->at_start = client_counters(out->client);
  return kExitOk;
}

void close_client(ClientSession& session) {
  stop_library(session.handle);
  session.handle = MTS_NO_HANDLE;
  session.client = nullptr;
}

bool request_went_out(int result, const char* what) {
  // Saved before fprintf can change it. Callers set errno to 0 before the request, because a stale
  // EPIPE would turn a nonzero result into a failure here.
  const int error = errno;
  if (result && error != EPIPE) return true;
  const bool gone = error == EPIPE || error == ECONNRESET;
  std::fprintf(stderr, "morva: %s failed: %s\n", what,
               gone ? "the RIB server closed the connection" : std::strerror(error));
  return false;
}

morva_client_counters client_counters(const morva_pib* client) {
  morva_client_counters c{};
  morva_acquire_rdlock();
  c.records = __atomic_load_n(&client->counters.records, __ATOMIC_ACQUIRE);
  c.refused = client->counters.refused;
  std::memcpy(c.refused_by, client->counters.refused_by, sizeof c.refused_by);
  std::memcpy(c.requests, client->counters.requests, sizeof c.requests);
  c.routes = client->counters.routes;
  c.rnh_entries = client->counters.rnh_entries;
  c.last_refused = client->counters.last_refused;
  morva_release_rdlock();
  return c;
}

// The route file as a stream: standard input, or a file that must be one that can be read
// (a directory opens fine and reads as empty, which would load nothing and call it success).
bool open_route_file(const std::string& path, std::ifstream* file, uint64_t* total_bytes) {
  if (path == "-") return true;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "morva: cannot read %s: %s\n", path.c_str(), std::strerror(EISDIR));
    return false;
  }
  file->open(path);
  if (!*file) {
    std::fprintf(stderr, "morva: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  // Pipes and devices leave the caller's value alone, so load shows a count for them and no
  // percentage.
  if (S_ISREG(st.st_mode)) *total_bytes = uint64_t(st.st_size);
  return true;
}

// With a baseline of 500 and 1000 records sent, a counter of 1200 gives done 700, and the wait
// goes on until 1500. Zero records are complete on the first pass. The stall limit runs from the
// last progress, not from the call, so a slow server that keeps advancing is waited for without an
// overall limit.
ServerVerdict wait_for_server(const ClientSession& session, uint64_t records) {
  ServerVerdict v;
  using Clock = std::chrono::steady_clock;
  auto last_progress = Clock::now();
  uint64_t last_done = 0;
  for (;;) {
    const morva_client_counters now = client_counters(session.client);
    v.done = now.records - session.at_start.records;
    v.refused = now.refused - session.at_start.refused;
    for (int i = 0; i < MORVA_REFUSED_REASONS; ++i)
      v.refused_by[i] = now.refused_by[i] - session.at_start.refused_by[i];
    if (v.done >= records) {
      v.complete = true;
      return v;
    }
    if (v.done != last_done) {
      last_done = v.done;
      last_progress = Clock::now();
    } else if (Clock::now() - last_progress > kServerStall) {
      return v;
    }
    usleep(1000);
  }
}

std::string refusal_text(const ServerVerdict& v) {
  std::string text;
  for (int i = 0; i < MORVA_REFUSED_REASONS; ++i) {
    if (v.refused_by[i] == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(v.refused_by[i]) + " " + morva_refused_reason_name(uint32_t(i));
  }
  return text;
}

}  // namespace morva::tool
