// morvad: the RIB server program.  Everything but the signals lives in morva_server.

#include <signal.h>
#if defined(MORVA_HAVE_SYSTEMD)
#include <systemd/sd-daemon.h>
#endif

#include <cstdio>
#include <memory>
#include <string>

#include "apply/apply_config.h"
#include "apply/apply_handler.h"
#include "daemon/command_line.h"
#include "daemon/privileges.h"
#include "daemon/server.h"
#include "platform/sys/settings.h"

namespace {

morva::server::Server* running = nullptr;

void on_stop_signal(int) {
  if (running != nullptr) running->request_stop();
}

// Tells systemd (Type=notify) how the service stands; nothing when not run by it.
void tell_service_manager([[maybe_unused]] const char* state) {
#if defined(MORVA_HAVE_SYSTEMD)
  sd_notify(0, state);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  morva::server::ServerConfig config;
  if (int status = morva::server::parse_command_line(argc, argv, &config); status >= 0) {
    return status;
  }
  morva::apply::ApplyConfig apply_config;
  if (!config.config_path.empty()) {
    std::string error;
    if (!morva::apply::load_config(config.config_path, &apply_config, &error)) {
      std::fprintf(stderr, "morvad: %s\n", error.c_str());
      return morva::server::kUsageError;
    }
  }
  if (!config.user.empty()) {
    morva::platform::set_vdc_number(config.vdc);
    if (!config.rundir.empty()) morva::platform::set_runtime_base(config.rundir);
    if (!config.group.empty()) morva::platform::set_runtime_group(config.group);
    const gid_t group = morva::platform::runtime_group();
    morva::server::ServeAs as{};
    std::string error;
    if (!morva::server::resolve_user(config.user, group, &as, &error) ||
        !morva::server::become_user(as, group, config.vdc, &error)) {
      std::fprintf(stderr, "morvad: %s\n", error.c_str());
      return 1;
    }
  }
  // A client that vanishes mid-send must not take the server with it.
  signal(SIGPIPE, SIG_IGN);
  static morva::server::Server server(std::make_unique<morva::apply::ApplyHandler>(apply_config));
  // The handlers go in before the gate opens, so a stop asked for at any point is honoured.
  running = &server;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // The RIB is only what the clients gave, so there is nothing to reload: a hang-up (usually the
  // terminal that started it going away) stops the server as cleanly as SIGTERM.
  sigaction(SIGHUP, &action, nullptr);
  if (!server.start(config)) {
    std::fprintf(stderr, "morvad: start-up failed (the reason is in the log)\n");
    return 1;
  }
  // Ready once clients can start: the gate is open and the socket listens.
  tell_service_manager("READY=1");
  int status = server.run();
  tell_service_manager("STOPPING=1");
  server.shutdown();
  return status;
}
