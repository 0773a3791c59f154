// What morvad is told on its command line.
#pragma once

#include <cstdint>
#include <string>

#include "daemon/fair_share.h"

namespace morva::server {

struct ServerConfig {
  uint32_t vdc = 1;
  std::string rundir;       // runtime base; empty keeps the platform's default
  std::string trace_path;   // empty: no trace
  std::string config_path;  // empty: the built-in defaults
  std::string group;        // who may read the RIB and send requests; empty: MORVA_GROUP or "morva"
  std::string user;         // started as root, serve as this user; empty: as started
  // How long a client whose process died keeps its routes for a process to take it over, unless
  // the client set a stale time of its own.
  uint32_t restart_time_s = 120;
  Limits limits;        // who may read the RIB and send requests; empty: MORVA_GROUP or "morva"
};

}  // namespace morva::server
