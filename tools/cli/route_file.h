// Route files for `morva load`: one route per line,
//
//   PREFIX [via GATEWAY | recursive ADDRESS] [dev IOD] [distance N] [metric N] [tag N]
//          [type N] [table ID]
//
// A line without `via` or `recursive` is an attached route on its `dev`.  Blank lines and text
// after '#' are ignored.  A bad line is reported with its number and skipped; the good lines
// still load.
#pragma once

#include <morva/records.h>

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

namespace morva::cli {

inline constexpr size_t kMaxLineBytes = 4096;

struct RouteDefaults {
  uint32_t table_id = 0;
  uint8_t distance = 1;
  uint32_t route_type = 0;
};

struct LineError {
  size_t line = 0;
  std::string reason;
};

// Parses one line into rec.  Returns an empty string on success, a reason otherwise; `blank` is
// set for lines that carry no route.
std::string parse_route_line(std::string_view line, const RouteDefaults& defaults,
                             morva_route_add_rec* rec, bool* blank);

// What a reader of a route file hears.  `on_route` returns false to stop reading after its line;
// `on_line`, when set, hears after every line the bytes read so far (each line with its end).
struct RouteFileHandlers {
  std::function<bool(const morva_route_add_rec&)> on_route;
  std::function<void(const LineError&)> on_error;
  std::function<void(uint64_t bytes)> on_line;
};

// Streams a file: each good record goes to `on_route`, each bad line to `on_error`.
// Returns the number of good records handed to `on_route`.
size_t read_route_file(std::istream& in, const RouteDefaults& defaults,
                       const RouteFileHandlers& handlers);
size_t read_route_file(std::istream& in, const RouteDefaults& defaults,
                       const std::function<void(const morva_route_add_rec&)>& on_route,
                       const std::function<void(const LineError&)>& on_error);

}  // namespace morva::cli
