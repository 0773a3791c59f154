// What every command of `morva` shares: the options that pick a VDC and the output form, and the
// start of the library against that VDC's RIB server.
#pragma once

#include <morva/morva.h>
#include <morva/transport.h>

#include <cstdint>
#include <optional>
#include <string>

namespace morva::tool {

// Exit codes of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNotFound = 1;
inline constexpr int kExitError = 2;

struct GlobalOptions {
  std::optional<uint32_t> vdc;
  std::string rundir;
  bool json = false;
  bool pretty = false;  // JSON indented for people
};

// Points the platform at the chosen VDC and runtime directory.  Must run before the first call
// into the library or the platform.  False, with a message on stderr, when MORVA_VDC names no
// VDC: the platform would quietly fall back to VDC 1.
bool apply_platform_settings(const GlobalOptions& options);

// A VDC number as --vdc and MORVA_VDC take it: decimal, 0 to 9999.
bool parse_vdc(const std::string& text, uint32_t* out);

// Connects to the RIB server and starts the library.  Fails fast (with a message on stderr) when
// no server listens, rather than waiting at the start-up gate for one that never comes.  On
// success *handle (when given) keeps the open connection for a client's requests; otherwise it
// is closed.
bool start_library(uint32_t* handle = nullptr);
void stop_library(uint32_t handle);

// Table selection as the commands take it: an id, or a VRF and table name (default/base).
struct TableChoice {
  std::string id_text;
  std::string vrf = "default";
  std::string table = "base";
};
// The table's id, or nullopt with a message on stderr when there is no such table.
std::optional<uint32_t> resolve_table(const TableChoice& choice);

// Any client of the RIB: the walks of the library start from one.  Null when there is none.
const morva_pib* any_client();

std::string table_id_text(uint32_t id);
// The table a next hop is resolved in, as resolution reports it: an id, or "ipv6" for the
// marker of a next hop resolved in the route's own IPv6 table.
std::string nh_table_text(uint32_t id);
bool parse_number(const std::string& text, uint32_t* out);

}  // namespace morva::tool
