// A route as the command line shows it: copied out of shared memory under the reader lock, so
// that printing (which may block on a slow terminal or pipe) never holds the lock.
#pragma once

#include <morva/morva.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/prefix_text.h"

namespace morva::cli {

struct PathView {
  bool best = false;
  bool multicast = false;  // from the route's multicast list
  Address gateway{};       // direct path: its next hop (all zero for an attached path)
  uint32_t iod = 0;
  bool recursive = false;
  Address rnh{};  // recursive path: the next hop as the client gave it
  uint8_t rnh_len = 0;
  bool resolved = false;  // recursive path: whether it has a resolution (fwd_* below)
  Address fwd{};
  uint32_t fwd_iod = 0;
  uint8_t distance = 0;
  uint32_t metric = 0;
  uint32_t tag = 0;
  uint32_t route_type = 0;
  std::string type_name;  // the library's name of route_type; may be empty
  int32_t nh_table_id = 0;
  uint16_t flags = 0;
  std::string owner;
};

struct RouteView {
  Address prefix{};
  uint8_t length = 0;
  uint8_t best_count = 0;
  uint8_t mbest_count = 0;
  uint8_t in_hw = 0;
  uint8_t flags = 0;  // MORVA_RTE_FLAG_*
  std::vector<PathView> paths;
};

// Copies the route's unicast and multicast paths.  The caller holds the reader lock.
RouteView read_route(const morva_rte* rte, const uint8_t* prefix, uint8_t length);

// A bounded copy of a 33-byte name field that may lack its terminator.
std::string name_text(const char* field);

// The name of the client at PIB address `owner` (a redistribution answer's owner), read through
// the library; empty when `owner` is 0 or names no client.
std::string client_name_at(uint32_t owner);

}  // namespace morva::cli
