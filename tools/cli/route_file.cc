#include "cli/route_file.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include "cli/prefix_text.h"

namespace morva::cli {

namespace {

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

template <class T>
bool parse_number(std::string_view text, T max, T* out) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > uint64_t(max)) return false;
  *out = static_cast<T>(value);
  return true;
}

}  // namespace

std::string parse_route_line(std::string_view line, const RouteDefaults& defaults,
                             morva_route_add_rec* rec, bool* blank) {
  line = line.substr(0, line.find('#'));
  auto words = split_words(line);
  *blank = words.empty();
  if (words.empty()) return {};

  auto prefix = parse_prefix(words[0]);
  if (!prefix) return "bad prefix \"" + std::string(words[0]) + "\"";
  morva_route_add_direct(rec, defaults.table_id, prefix->addr.data(), prefix->length, nullptr, 0,
                         defaults.distance, 0);
  rec->route_type = defaults.route_type;

  bool have_next_hop = false;
  for (size_t i = 1; i < words.size(); i += 2) {
    std::string_view key = words[i];
    if (i + 1 >= words.size()) return std::string("\"").append(key).append("\" needs a value");
    std::string_view value = words[i + 1];
    bool ok = true;
    if (key == "via" || key == "recursive") {
      if (have_next_hop) return "more than one next hop";
      auto addr = parse_address(value);
      if (!addr) return "bad address \"" + std::string(value) + "\"";
      // "::" would load as a path that leads nowhere: no gateway, and no attached interface.
      bool unspecified = true;
      for (uint8_t b : *addr) unspecified &= b == 0;
      if (unspecified) return "the unspecified address is not a next hop";
      have_next_hop = true;
      if (key == "via") {
        std::memcpy(rec->gateway, addr->data(), 16);
      } else {
        if ((*addr)[0] == 0xfe && ((*addr)[1] & 0xc0) == 0x80)
          return "a recursive next hop cannot be link-local";
        std::memcpy(rec->rnh_addr, addr->data(), 16);
        rec->rnh_len = 128;
      }
    } else if (key == "dev") {
      ok = parse_number(value, std::numeric_limits<uint32_t>::max(), &rec->iod);
    } else if (key == "distance") {
      ok = parse_number(value, uint8_t{255}, &rec->distance);
    } else if (key == "metric") {
      ok = parse_number(value, std::numeric_limits<uint32_t>::max(), &rec->metric);
    } else if (key == "tag") {
      ok = parse_number(value, std::numeric_limits<uint32_t>::max(), &rec->tag);
    } else if (key == "type") {
      ok = parse_number(value, uint32_t{MORVA_ROUTE_TYPE_COUNT - 1}, &rec->route_type);
    } else if (key == "table") {
      ok = parse_number(value, std::numeric_limits<uint32_t>::max(), &rec->table_id);
    } else {
      return "unknown word \"" + std::string(key) + "\"";
    }
    if (!ok) return "bad value \"" + std::string(value) + "\" for " + std::string(key);
  }
  if (!have_next_hop) {
    if (rec->iod == 0) return "an attached route needs \"dev\"";
    rec->path_flags |= MORVA_NH_FLAG_ATTACHED;
  }
  if (rec->rnh_len == 0) rec->path_flags |= MORVA_NH_FLAG_DIRECT;
  return {};
}

size_t read_route_file(std::istream& in, const RouteDefaults& defaults,
                       const RouteFileHandlers& handlers) {
  std::string line;
  size_t number = 0, good = 0;
  uint64_t bytes = 0;
  morva_route_add_rec rec;
  bool more = true;
  while (more && std::getline(in, line)) {
    ++number;
    bytes += line.size() + 1;
    bool blank = false;
    std::string reason = parse_route_line(line, defaults, &rec, &blank);
    if (!reason.empty()) {
      handlers.on_error({number, reason});
    } else if (!blank) {
      more = handlers.on_route(rec);
      ++good;
    }
    if (handlers.on_line) handlers.on_line(bytes);
  }
  return good;
}

size_t read_route_file(std::istream& in, const RouteDefaults& defaults,
                       const std::function<void(const morva_route_add_rec&)>& on_route,
                       const std::function<void(const LineError&)>& on_error) {
  RouteFileHandlers handlers;
  handlers.on_route = [&](const morva_route_add_rec& rec) {
    on_route(rec);
    return true;
  };
  handlers.on_error = on_error;
  return read_route_file(in, defaults, handlers);
}

}  // namespace morva::cli
