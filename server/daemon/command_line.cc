#include "daemon/command_line.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>

#include "platform/sys/settings.h"

namespace morva::server {

int parse_command_line(int argc, char** argv, ServerConfig* config) {
  CLI::App app{
      "morvad - the IPv6 RIB server.\n"
      "Creates the shared RIB of one virtual device context (VDC), serves its clients' requests "
      "and opens the start-up gate they wait at.  Runs in the foreground until SIGTERM or "
      "SIGINT, then closes the gate and removes its segments, socket and semaphore.",
      "morvad"};
  app.set_version_flag("--version", "morvad " MORVA_VERSION);
  // The platform reads a bad MORVA_VDC as VDC 1; a server must not quietly serve the wrong one.
  if (const char* env = std::getenv("MORVA_VDC"); env != nullptr && *env != '\0') {
    char* end = nullptr;
    const unsigned long vdc = std::strtoul(env, &end, 10);
    if (*end != '\0' || env[0] < '0' || env[0] > '9' || vdc > 9999) {
      std::fprintf(stderr, "morvad: MORVA_VDC=\"%s\" is not a VDC number (0 to 9999)\n", env);
      return kUsageError;
    }
  }
  config->vdc = platform::vdc_number();
  app.add_option("--vdc", config->vdc,
                 "Virtual device context to serve (default: MORVA_VDC, else 1); names the "
                 "segments and the start-up semaphore /morva-api-NNN")
      ->check(CLI::Range(0u, 9999u));
  app.add_option("--rundir", config->rundir,
                 "Runtime base directory; the VDC's socket lives in DIR/vdc-N (default: "
                 "MORVA_RUNDIR, else /run/morva for root, else $XDG_RUNTIME_DIR/morva or "
                 "/tmp/morva-UID)");
  app.add_option("--trace", config->trace_path,
                 "Append one line per request received to FILE: time, sender, type, length and "
                 "header fields, and whether it was accepted");
  app.add_option("--config", config->config_path,
                 "Read tables, redistribution rules and the ECMP maximum from FILE, one statement "
                 "a line: 'ecmp-max N', 'table ID vrf VRF name NAME', 'redistribute default "
                 "allow|deny', 'redistribute from OWNER to TAKER allow|deny', 'client-byte from "
                 "OWNER to TAKER N', 'multicast-client NAME'")
      ->check(CLI::ExistingFile);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11's own codes (105, 109, ...) mean nothing to a service manager; help and version
    // are a success, everything else a usage error.
    return app.exit(e) == 0 ? 0 : kUsageError;
  }
  return -1;
}

}  // namespace morva::server
