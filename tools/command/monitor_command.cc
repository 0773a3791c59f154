// morva monitor: one line (or JSON object) per change of the RIB, as `ip monitor` prints them,
// built on the library's notification requests and its receive call.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <morva/records.h>

#include "cli/json_out.h"
#include "cli/route_format.h"
#include "cli/route_view.h"
#include "command/client_session.h"
#include "command/commands.h"

namespace morva::tool {
namespace {

using cli::Json;

volatile sig_atomic_t stop_asked = 0;

void on_stop(int) {
  stop_asked = 1;
}

// Without SA_RESTART, so that the receive returns (EINTR) and the monitor can leave cleanly.
void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGPIPE, &action, nullptr);
}

const char* route_change(uint8_t kind) {
  if (kind & MORVA_NFY_ROUTE_GONE) return "removed";
  if (kind & MORVA_NFY_ROUTE_NEW) return "added";
  if (kind & MORVA_NOTIFY_AGED) return "aged";
  if (kind & MORVA_NOTIFY_BACKUP) return "backup";
  return "changed";
}

const char* client_change(uint8_t event) {
  switch (event) {
    case MORVA_CLIENT_REGISTERED:
      return "registered";
    case MORVA_CLIENT_LEFT:
      return "left";
    case MORVA_CLIENT_CONVERGED:
      return "converged";
    default:
      return "event";
  }
}

class Printer {
 public:
  Printer(const GlobalOptions& global, bool timestamp)
      : json_(global.json), pretty_(global.pretty), timestamp_(timestamp) {}

  void route(const morva_route_nfy_rec& rec) {
    const std::string change = route_change(rec.kind);
    // The route as it is now, its best paths only: what the change made of it.
    cli::RouteView view;
    bool there = false;
    morva_acquire_rdlock();
    if (morva_rte* rte = morva_get_route(rec.table_id, rec.prefix, rec.prefix_len)) {
      view = cli::read_route(rte, rec.prefix, rec.prefix_len);
      there = true;
    }
    morva_release_rdlock();
    if (!there) view = cli::read_route(nullptr, rec.prefix, rec.prefix_len);
    std::erase_if(view.paths, [](const cli::PathView& p) { return !p.best; });
    if (json_) {
      Json o{{"event", "route"}, {"change", change}, {"table", table_id_text(rec.table_id)}};
      const Json route = cli::route_json(view);
      for (const auto& [key, value] : route.items()) o[key] = value;
      emit(std::move(o));
    } else {
      std::string text = cli::route_text(view);
      if (!there || view.paths.empty()) {
        text = cli::route_prefix_text(rec.prefix, rec.prefix_len) + "\n";
      }
      emit_text(change + " " + text);
    }
  }

  void client(const morva_client_nfy_rec& rec) {
    const std::string name = cli::name_text(rec.name);
    const std::string change = client_change(rec.event);
    if (json_) {
      Json o{{"event", "client"}, {"change", change}, {"name", name}};
      if (rec.event == MORVA_CLIENT_CONVERGED)
        o["table"] = rec.table_id ? table_id_text(rec.table_id) : std::string("all");
      emit(std::move(o));
    } else {
      std::string text = "client " + name + " " + change;
      if (rec.event == MORVA_CLIENT_CONVERGED)
        text += rec.table_id ? " in table " + table_id_text(rec.table_id) : " in every table";
      emit_text(text + "\n");
    }
  }

 private:
  std::string stamp() const {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000));
    return text;
  }
  void emit(Json o) {
    if (timestamp_) o["time"] = stamp();
    // One object per line, as `ip -j monitor` writes them: a stream has no end to close.
    cli::print_json(o, pretty_);
    std::fflush(stdout);
  }
  void emit_text(const std::string& text) {
    if (timestamp_) std::fputs(("[" + stamp() + "] ").c_str(), stdout);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }

  bool json_, pretty_, timestamp_;
};

// The events of one message the monitor prints; 0 for a message it does not know.
uint64_t print_message(Printer& printer, const uint8_t* msg, uint32_t length) {
  if (length < sizeof(morva_batch_hdr)) return 0;
  morva_batch_hdr hdr;
  std::memcpy(&hdr, msg, sizeof hdr);
  const uint8_t* records = msg + sizeof hdr;
  const size_t bytes = length - sizeof hdr;
  uint64_t events = 0;
  if (hdr.hdr.minor == MORVA_NFY_ROUTES) {
    for (uint32_t i = 0; i < hdr.count && (i + 1) * sizeof(morva_route_nfy_rec) <= bytes; ++i) {
      morva_route_nfy_rec rec;
      std::memcpy(&rec, records + i * sizeof rec, sizeof rec);
      printer.route(rec);
      ++events;
    }
  } else if (hdr.hdr.minor == MORVA_NFY_CLIENT) {
    for (uint32_t i = 0; i < hdr.count && (i + 1) * sizeof(morva_client_nfy_rec) <= bytes; ++i) {
      morva_client_nfy_rec rec;
      std::memcpy(&rec, records + i * sizeof rec, sizeof rec);
      printer.client(rec);
      ++events;
    }
  }
  // Handed back, so that the server keeps sending: it stops at a backlog of unacknowledged ones.
  morva_send_notify_ack(&hdr, hdr.hdr.minor == MORVA_NFY_ROUTES ? 1 : 0);
  return events;
}

}  // namespace

int monitor(const GlobalOptions& global, const MonitorOptions& options) {
  const std::string name =
      options.name.empty() ? "monitor-" + std::to_string(getpid()) : options.name;
  ClientSession session;
  if (int status = open_client(name, 0, false, &session)) return status;
  uint32_t key = 0;  // every table
  if (!options.all_tables) {
    auto table = resolve_table(options.table);
    if (!table) {
      morva_deregister(name.c_str());
      close_client(session);
      return kExitNotFound;
    }
    key = *table;
  }
  catch_stop_signals();
  const uint32_t kinds = MORVA_NOTIFY_BEST | MORVA_NOTIFY_BACKUP | MORVA_NOTIFY_AGED |
                         MORVA_NOTIFY_CLIENTS | MORVA_NOTIFY_LIFECYCLE;
  errno = 0;
  int status = kExitOk;
  if (!request_went_out(
          morva_api_process_notify_request(session.client, key, nullptr, kinds, 0),
          "the subscription")) {
    status = kExitError;
  }
  std::vector<uint8_t> buffer(MORVA_RECEIVE_MAX);
  Printer printer(global, options.timestamp);
  uint64_t events = 0;
  // Each wait is bounded: a stop signal that lands between the test of stop_asked and the wait
  // interrupts nothing, and on a quiet RIB an unbounded wait would never end.
  constexpr int kWaitMs = 200;
  while (status == kExitOk && !stop_asked && (options.count == 0 || events < options.count)) {
    uint32_t length = 0;
    if (morva_receive(session.client, buffer.data(), uint32_t(buffer.size()), kWaitMs, &length)) {
      events += print_message(printer, buffer.data(), length);
      continue;
    }
    if (errno == EINTR || errno == ETIMEDOUT) continue;
    std::fprintf(stderr, "morva: %s\n",
                 errno == EPIPE ? "the RIB server closed the connection" : std::strerror(errno));
    status = kExitError;
  }
  // The monitor's client goes with it; nothing of it stays in the RIB.
  morva_deregister(name.c_str());
  close_client(session);
  return status;
}

}  // namespace morva::tool
