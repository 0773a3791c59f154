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

void on_startup_timeout(int) {
  static const char kText[] = "morva: the RIB server did not open its start-up gate in time\n";
  ssize_t ignored = write(2, kText, sizeof kText - 1);
  (void)ignored;
  _exit(kExitError);
}

const char* vdc_shown() {
  const char* vdc = getenv("MORVA_VDC");
  return vdc && *vdc ? vdc : "1";
}

// Each cause its own words: a user who may not connect must not be sent looking for a server
// that is running fine.
void report_open_failure(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      std::fprintf(stderr,
                   "morva: not allowed to connect to the RIB server of VDC %s (%s); run as a "
                   "user the server admits\n",
                   vdc_shown(), std::strerror(error));
      return;
    case ENOENT:
      std::fprintf(stderr,
                   "morva: VDC %s has no runtime directory under %s; is morvad running there?\n",
                   vdc_shown(),
                   getenv("MORVA_RUNDIR") && *getenv("MORVA_RUNDIR") ? getenv("MORVA_RUNDIR")
                                                                    : "the default base");
      return;
    default:
      std::fprintf(stderr, "morva: no RIB server answers in VDC %s (%s); is morvad running?\n",
                   vdc_shown(), std::strerror(error));
  }
}

}  // namespace

bool start_library(uint32_t* handle_out) {
  mts_address server{MTS_RIB_NODE, MTS_RIB_SAP};
  uint32_t handle = MTS_NO_HANDLE;
  if (mts_open(&server, &handle) != 0) {
    report_open_failure(errno);
    return false;
  }
  // A listening server opens the gate at once; the alarm only guards against one that hangs.
  struct sigaction action {};
  action.sa_handler = on_startup_timeout;
  sigaction(SIGALRM, &action, nullptr);
  alarm(20);
  int ok = morva_api_init();
  alarm(0);
  if (!ok) {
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

void stop_library(uint32_t handle) {
  if (handle != MTS_NO_HANDLE) mts_close(handle);
  morva_api_close();
}

bool parse_number(const std::string& text, uint32_t* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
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
  morva_get_each_pib(
      [](morva_pib* pib, void* arg) {
        *static_cast<const morva_pib**>(arg) = pib;
        return 1;
      },
      &found);
  return found;
}

}  // namespace morva::tool
