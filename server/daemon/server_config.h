// What morvad is told on its command line.
#pragma once

#include <cstdint>
#include <string>

namespace morva::server {

struct ServerConfig {
  uint32_t vdc = 1;
  std::string rundir;       // runtime base; empty keeps the platform's default
  std::string trace_path;   // empty: no trace
  std::string config_path;  // empty: the built-in defaults
  std::string group;        // who may read the RIB and send requests; empty: MORVA_GROUP or "morva"
};

}  // namespace morva::server
