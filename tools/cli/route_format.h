// Routes as text in the shape of `ip -6 route`, and as JSON in the shape of `ip -j route`, one
// route at a time so that a whole table is written as it is walked.  The text is also a route
// file: `morva load` reads back what `morva show route` prints.
//
//   2001:db8::/32 via fe80::1 dev 2 owner static distance 1 metric 0 best
//   2001:db8:1::/48 recursive 2001:db8:ffff::1 via fe80::1 dev 2 owner bgp distance 20 ... best
//   2001:db8:2::/48
//   	nexthop via fe80::1 dev 2 owner igp distance 110 metric 20 best
//   	nexthop via fe80::2 dev 3 owner igp distance 110 metric 20 best
//   default via fe80::1 dev 2 owner static distance 1 metric 0 best
//   2001:db8:dead::/48 blackhole owner static distance 1 metric 0 type discard best
#pragma once

#include <string>

#include "cli/json_out.h"
#include "cli/route_view.h"

namespace morva::cli {

// One or more lines, each ending in a newline.
std::string route_text(const RouteView& route);
// One JSON object: "dst" and the route's own fields; a route of one path carries the path's
// fields ("gateway", "dev", "protocol", "metric", ...) beside them, one of several paths has them
// in "nexthops".
Json route_json(const RouteView& route);

// A prefix as routes are shown: "default" for ::/0.
std::string route_prefix_text(const uint8_t* addr, unsigned length);

// A route type as text shows it: its name where that names this type alone and is one word
// ("external" would not do: two types have it), else its number; route files read both.
std::string route_type_word(uint32_t type);

// A discard path: no next hop, the discard route type.
bool is_blackhole(const PathView& path);

}  // namespace morva::cli
