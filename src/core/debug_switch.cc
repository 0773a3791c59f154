// The two commands that switch this library's debug traces for the terminal that runs them.
#include <morva/morva.h>

#include "core/logging.h"
#include "platform/log/cli.h"
#include "platform/log/syslog.h"

namespace {

// The command's terminal, or null when the command has none (a script, a remote request).
const char* morva_cli_tty(const cli_context* cli) {
  const char* tty = nullptr;
  if (cli_get_string(cli, "_CLI_TTY_NAME_FIELD", &tty) == 0) return nullptr;
  return tty;
}

}  // namespace

extern "C" {

MORVA_API int morva_api_debug_on(const cli_context* cli) {
  const char* tty = morva_cli_tty(cli);
  if (tty == nullptr) return 0;
  sdwrap_library_dbg_enable(kMorvaLibraryId, kMorvaDebugFlag, tty);
  return 1;
}

MORVA_API int morva_api_debug_off(const cli_context* cli) {
  const char* tty = morva_cli_tty(cli);
  if (tty == nullptr) return 0;
  sdwrap_library_dbg_disable(kMorvaLibraryId, kMorvaDebugFlag, tty);
  return 1;
}

}  // extern "C"
