/*
 * Ties a command to the RIB server of one VDC and turns the user's text into numbers and table
 * ids. The settings go into the environment first, then start_library() opens a connection as a
 * probe and only after that starts the library. resolve_table() and any_client() look into the
 * RIB, so they belong between start_library() and stop_library().
 */
#include "command/session.h"

#include <morva/records.h>
#include <morva/transport.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace morva::tool {

bool parse_vdc(const std::string& text, uint32_t* out) {
  // Four digits at most keep the value within 9999, so the sum below cannot overflow. Leading
  // zeros are accepted: "0042" gives 42.
  if (text.empty() || text.size() > 4) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint32_t(c - '0');
  }
  *out = value;
  return true;
}

bool apply_platform_settings(const GlobalOptions& options) {
  // An explicit option replaces MORVA_VDC, whose old value is then not even checked.
  if (options.vdc) {
    setenv("MORVA_VDC", std::to_string(*options.vdc).c_str(), 1);
  } else if (const char* env = getenv("MORVA_VDC"); env && *env) {
    uint32_t vdc;
    if (!parse_vdc(env, &vdc)) {
      std::fprintf(stderr, "morva: MORVA_VDC=\"%s\" is not a VDC number (0 to 9999)\n", env);
      return false;
    }
  }
  if (!options.rundir.empty()) setenv("MORVA_RUNDIR", options.rundir.c_str(), 1);
  return true;
}

namespace {

// Runs as a signal handler, so it keeps to write() and _exit(), which are async-signal-safe; stdio
// is not.
void on_startup_timeout(int) {
  static const char kText[] = "morva: the RIB server did not open its start-up gate in time\n";
  ssize_t ignored = write(2, kText, sizeof kText - 1);
  (void)ignored;
  _exit(kExitError);
}

const char* vdc_text() {
  return getenv("MORVA_VDC") ? getenv("MORVA_VDC") : "1";
}

// Not a missing server: this user may not use the RIB (not in its group), or its files are not
// the server user's (the library has logged which and why).
bool report_permission(int error) {
  if (error == EACCES) {
    std::fprintf(stderr,
                 "morva: permission denied: the RIB of VDC %s is open to morvad's user and "
                 "group only\n",
                 vdc_text());
    return true;
  }
  if (error == EPERM) {
    std::fprintf(stderr,
                 "morva: permission denied: the RIB files of VDC %s are not morvad's own or "
                 "others may write them (see the system log)\n",
                 vdc_text());
    return true;
  }
  return false;
}

// No runtime directory: no server ever ran in that VDC under that base, or the base is mistyped.
void report_no_runtime_dir() {
  const char* base = getenv("MORVA_RUNDIR");
  std::fprintf(stderr, "morva: VDC %s has no runtime directory under %s; is morvad running there?\n",
               vdc_text(), base && *base ? base : "the default base");
}

}  // namespace

bool start_library(uint32_t* handle_out) {
  mts_address server{MTS_RIB_NODE, MTS_RIB_SAP};
  uint32_t handle = MTS_NO_HANDLE;
  if (mts_open(&server, &handle) != 0) {
    // Saved at once, because the calls that print the message may change errno.
    const int error = errno;
    if (report_permission(error)) return false;
    if (error == ENOENT) {
      report_no_runtime_dir();
      return false;
    }
    std::fprintf(stderr, "morva: no RIB server answers in VDC %s (%s); is morvad running?\n",
                 vdc_text(), std::strerror(error));
    return false;
  }
  // A listening server opens the gate at once; the alarm only guards against one that hangs.
  struct sigaction action {};
  action.sa_handler = on_startup_timeout;
  sigaction(SIGALRM, &action, nullptr);
  alarm(20);
  // Cleared so that an older EACCES or EPERM is not reported as the reason for a failed start. The
  // result is saved before alarm(0) and the messages can disturb it.
  errno = 0;
  int ok = morva_api_init();
  const int error = errno;
  alarm(0);
  if (!ok) {
    if (report_permission(error)) {
      mts_close(handle);
      return false;
    }
    std::fprintf(stderr, "morva: the library could not start against the RIB server\n");
    mts_close(handle);
    return false;
  }
  if (handle_out) {
    *handle_out = handle;
  } else {
    mts_close(handle);
  }
  return true;
}

// After start_library() without a handle pointer the connection is closed already; pass
// MTS_NO_HANDLE then.
void stop_library(uint32_t handle) {
  if (handle != MTS_NO_HANDLE) mts_close(handle);
  morva_api_close();
}

// Decimal or 0x hex, as route files write table ids: a leading 0 is not octal.
bool parse_number(const std::string& text, uint32_t* out) {
  if (text.empty()) return false;
  // Needs a digit after the prefix: a bare "0x" is read as decimal, stops at the x and is refused.
  // "010" gives 10 and "0x10" gives 16.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  // Refuses overflow, trailing text and values above 32 bits, such as 4294967296. The sign has its
  // own test because strtoull() accepts a minus and wraps the value.
  if (errno || *end || value > 0xFFFFFFFFull || text[0] == '-') return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

std::string table_id_text(uint32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", id);
  return buf;
}

std::string nh_table_text(uint32_t id) {
  return id == uint32_t(MORVA_NH_TABLE_IPV6) ? std::string("ipv6") : table_id_text(id);
}

std::optional<uint32_t> resolve_table(const TableChoice& choice) {
  // An id takes precedence over the VRF and table names, which are then ignored.
  if (!choice.id_text.empty()) {
    uint32_t id;
    if (!parse_number(choice.id_text, &id)) {
      std::fprintf(stderr, "morva: bad table id \"%s\"\n", choice.id_text.c_str());
      return std::nullopt;
    }
    if (!morva_get_tib_by_tid(id)) {
      std::fprintf(stderr, "morva: no table %s\n", table_id_text(id).c_str());
      return std::nullopt;
    }
    return id;
  }
  morva_acquire_rdlock();
  const morva_tib* tib = morva_get_tib_by_name(choice.vrf.c_str(), choice.table.c_str());
  std::optional<uint32_t> id;
  // The id is copied while the reader lock is held, so tib is not touched after the release.
  if (tib) id = tib->table_id;
  morva_release_rdlock();
  if (!id) {
    std::fprintf(stderr, "morva: no table \"%s\" in VRF \"%s\"\n", choice.table.c_str(),
                 choice.vrf.c_str());
  }
  return id;
}

const morva_pib* any_client() {
  const morva_pib* found = nullptr;
  // Returning 1 ends the walk at the first client; callbacks that want every entry return 0.
  morva_get_each_pib(
      [](morva_pib* pib, void* arg) {
        *static_cast<const morva_pib**>(arg) = pib;
        return 1;
      },
      &found);
  return found;
}

}  // namespace morva::tool
