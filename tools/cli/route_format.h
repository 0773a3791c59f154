// Routes as text in the shape of `ip -6 route`, and as JSON, one route at a time so that a whole
// table is written as it is walked.
//
//   2001:db8::/32 via fe80::1 dev 2 owner static distance 1 metric 0 best
//   2001:db8:1::/48 recursive 2001:db8:ffff::1 via fe80::1 dev 2 owner bgp distance 20 ... best
//   2001:db8:2::/48
//   	nexthop via fe80::1 dev 2 owner igp distance 110 metric 20 best
//   	nexthop via fe80::2 dev 3 owner igp distance 110 metric 20 best
#pragma once

#include <cstdio>
#include <string>

#include "cli/route_view.h"

namespace morva::cli {

// One or more lines, each ending in a newline.
std::string route_text(const RouteView& route);
// One JSON object, no newline.
std::string route_json(const RouteView& route);

// Writes a JSON array element by element: "[", the elements separated by ",\n", "]".
// close() ends the array; nothing is written until the first add() or close().
class JsonArrayStream {
 public:
  explicit JsonArrayStream(std::FILE* out) : out_(out) {}
  void add(const std::string& element);
  void close();

 private:
  std::FILE* out_;
  bool open_ = false;
  bool closed_ = false;
};

}  // namespace morva::cli
