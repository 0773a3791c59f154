/*
 * Turns the environment and the arguments into a filled server configuration or an exit status.
 * MORVA_VDC is checked first, then each option is bound to a configuration field or to a callback
 * that changes a platform setting, and only the parse near the end writes any of them. A field
 * whose option is absent keeps the value it had before. Parse failures, including those thrown by
 * callbacks, meet in one handler that picks the status.
 */
#include "daemon/command_line.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>

#include "platform/shm/segment_settings.h"
#include "platform/sys/settings.h"

namespace morva::server {

int parse_command_line(int argc, char** argv, ServerConfig* config) {
  CLI::App app{
      "morvad - the IPv6 RIB server.\n"
      "Creates the shared RIB of one virtual device context (VDC), serves its clients' requests "
      "and opens the start-up gate they wait at.  Runs in the foreground until SIGTERM or "
      "SIGINT, then closes the gate and removes its segments, socket and semaphore.",
      "morvad"};
  // The two strings are joined by the preprocessor's literal concatenation, so MORVA_VERSION has
  // to be a string literal.
  app.set_version_flag("--version", "morvad " MORVA_VERSION);
  // The platform reads a bad MORVA_VDC as VDC 1; a server must not quietly serve the wrong one.
  if (const char* env = std::getenv("MORVA_VDC"); env != nullptr && *env != '\0') {
    char* end = nullptr;
    // strtoul alone is too lenient: it skips leading blanks and accepts a sign, which the
    // first-character test rules out. The end pointer catches trailing text, so "12x" is refused,
    // while "007" passes as 7. A number too large for the type comes back as ULONG_MAX and fails
    // the 9999 limit.
    const unsigned long vdc = std::strtoul(env, &end, 10);
    if (*end != '\0' || env[0] < '0' || env[0] > '9' || vdc > 9999) {
      std::fprintf(stderr, "morvad: MORVA_VDC=\"%s\" is not a VDC number (0 to 9999)\n", env);
      // This return comes before the parse, so a bad MORVA_VDC ends the start even when --vdc or
      // --help is given.
      return kUsageError;
    }
  }
  // Has to be set before the parse: it is the default that stays when --vdc is absent, and setting
  // it afterwards would overwrite the option's value.
  config->vdc = platform::vdc_number();
  app.add_option("--vdc", config->vdc,
                 "Virtual device context to serve (default: MORVA_VDC, else 1); names the "
                 "segments and the start-up semaphore /morva-api-NNN")
      ->check(CLI::Range(0u, 9999u));
  app.add_option("--rundir", config->rundir,
                 "Runtime base directory; the VDC's socket lives in DIR/vdc-N (default: "
                 "MORVA_RUNDIR, else /run/morva for root, else $XDG_RUNTIME_DIR/morva or "
                 "/tmp/morva-UID)");
  // The directory goes straight to the platform layer and not into *config, so a caller won't find
  // it there. The callback runs only when the option is given, and after the check that the
  // directory exists.
  app.add_option_function<std::string>(
         "--shm-dir", [](const std::string& dir) { platform::set_segment_base(dir); },
         "Segment base directory, on a memory filesystem; the VDC's segments live in DIR/vdc-N "
         "(default: MORVA_SHMDIR, else the runtime base when it is in memory, else a directory "
         "under /dev/shm named after the runtime base).  A tmpfs mounted with huge=always or a "
         "hugetlbfs mount puts the RIB on huge pages; clients need the same MORVA_SHMDIR")
      ->check(CLI::ExistingDirectory);
  app.add_option_function<std::string>(
         "--shm-window",
         [](const std::string& text) {
           uint64_t bytes = 0;
           // The size is parsed first, and the setter runs only if that worked; either one
           // returning false rejects the option. The exception is a kind of CLI::ParseError, so
           // the handler at the end prints it and returns kUsageError like any other bad option.
           if (!platform::parse_size(text.c_str(), &bytes) ||
               !platform::set_main_window_size(bytes)) {
             throw CLI::ValidationError("--shm-window", "not a window size from 2M to 1280M");
           }
         },
         "Address space the main segment may grow into, with K, M or G (default: "
         "MORVA_SHM_WINDOW, else 1280M, the most the address layout allows); routes beyond it "
         "are refused")
      ->type_name("SIZE");
  app.add_option_function<std::string>(
         "--shm-fs-check",
         [](const std::string& policy) {
           // The membership check below has already limited the text to the two words, so whatever
           // is not "refuse" here is "warn".
           platform::set_segment_fs_check(policy == "refuse" ? platform::segment_fs_policy::refuse
                                                             : platform::segment_fs_policy::warn);
         },
         "When the segment directory is not on a memory filesystem: warn (default: "
         "MORVA_SHM_FS_CHECK, else warn) or refuse to start")
      ->check(CLI::IsMember({"warn", "refuse"}));
  app.add_option("--group", config->group,
                 "Group (name or number) whose members may read the RIB and send requests: it "
                 "gets the runtime directories (mode 2750), the socket and the start-up semaphore "
                 "(0660) and the segments (0640).  Default: MORVA_GROUP, else \"morva\"; without "
                 "such a group only morvad's own user may use the RIB");
  app.add_option("--user", config->user,
                 "Started as root: give the runtime base to USER (name or number), then serve as "
                 "that user and the group, with no root left; without it morvad serves as it was "
                 "started");
  // The upper bound of 86400 seconds is one day.
  app.add_option("--restart-time", config->restart_time_s,
                 "Seconds a client whose process died keeps its routes for a restarted process "
                 "to take it over, unless the client set a stale time of its own; then they are "
                 "removed as if it had deregistered (default 120)")
      ->check(CLI::Range(0u, 86400u));
  // A reference, not a copy: the options below store their values through it into the caller's
  // configuration.
  Limits& limits = config->limits;
  app.add_option("--max-connections", limits.connections,
                 "Connections served at once, from all processes (default 1024); a newcomer past "
                 "it is told why and closed")
      ->check(CLI::Range(1u, 65536u));
  app.add_option("--max-connections-per-process", limits.connections_per_process,
                 "Connections one process may hold (default 64)")
      ->check(CLI::Range(1u, 65536u));
  app.add_option("--max-queued-bytes", limits.queued_bytes,
                 "Bytes that may wait unwritten for one client that does not read; what does not "
                 "fit is dropped with a log line (default four of the largest messages)");
  app.add_option("--requests-per-second", limits.requests_per_second,
                 "Requests one process is served a second, with a burst of as many (default "
                 "5000); past it its connections wait while others are served")
      ->check(CLI::Range(1u, 10000000u));
  app.add_option("--log-lines-per-second", limits.log_lines_per_second,
                 "Log lines one process's requests may cause a second (default 10); the rest are "
                 "counted in one summary line a second")
      ->check(CLI::Range(1u, 100000u));
  app.add_option("--trace", config->trace_path,
                 "Append one line per request received to FILE: time, sender, type, length and "
                 "header fields, and whether it was accepted");
  // Only the file's existence is checked here; its path is stored and its statements are not read
  // during the parse.
  app.add_option("--config", config->config_path,
                 "Read tables, redistribution rules, the ECMP maximum and the recursion depth from FILE, one statement "
                 "a line: 'ecmp-max N', 'recursion-depth N', 'table ID vrf VRF name NAME', 'redistribute default "
                 "allow|deny', 'redistribute from OWNER to TAKER allow|deny', 'client-byte from "
                 "OWNER to TAKER N', 'multicast-client NAME'")
      ->check(CLI::ExistingFile);
  // CLI11 reports --help and --version by throwing too, so these normal endings also arrive in the
  // handler. app.exit prints the text or the error message and returns the library's code. For
  // example, --vdc 10000 fails its range check, gets a nonzero code and leaves as 2, while --help
  // gives 0.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11's own codes (105, 109, ...) mean nothing to a service manager; help and version
    // are a success, everything else a usage error.
    return app.exit(e) == 0 ? 0 : kUsageError;
  }
  // Negative so that it can't be confused with 0, which tells the caller to leave successfully.
  return -1;
}

}  // namespace morva::server
