#include "cli/route_file.h"

#include <morva/morva.h>
#include <net/if.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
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

namespace {

bool is_unspecified(const Address& a) {
  for (uint8_t b : a)
    if (b) return false;
  return true;
}

// A table id as --table takes it: decimal or 0x hex.
bool parse_table_id(std::string_view text, uint32_t* out) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size() || value > UINT32_MAX) return false;
    *out = uint32_t(value);
    return true;
  }
  return parse_number(text, std::numeric_limits<uint32_t>::max(), out);
}

// A route type by its number or by the name the library gives it, where that names one type.
bool parse_route_type(std::string_view text, uint32_t* out) {
  if (parse_number(text, uint32_t{MORVA_ROUTE_TYPE_COUNT - 1}, out)) return true;
  int found = 0;
  for (uint32_t t = 1; t < MORVA_ROUTE_TYPE_COUNT; ++t) {
    if (text == morva_route_type2str(t)) {
      *out = t;
      ++found;
    }
  }
  return found == 1;
}

// Path flags by the names `show route` prints; attached and direct follow from the next hop.
bool parse_path_flags(std::string_view text, uint16_t* flags) {
  static constexpr std::pair<std::string_view, uint16_t> kNames[] = {
      {"attached", 0},
      {"direct", 0},
      {"local", MORVA_NH_FLAG_LOCAL},
      {"wildcard", MORVA_NH_FLAG_WILDCARD},
      {"held", MORVA_NH_FLAG_HELD},
      {"cond", MORVA_NH_FLAG_COND},
      {"no-select", MORVA_NH_FLAG_NO_SELECT},
  };
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view name = text.substr(0, comma);
    bool known = false;
    for (const auto& [n, bit] : kNames) {
      if (n == name) {
        *flags |= bit;
        known = true;
      }
    }
    if (!known) return false;
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return true;
}

// An interface by its ordinal, or by its name as the system knows it (`dev eth0`).
bool parse_interface(std::string_view text, uint32_t* iod) {
  if (parse_number(text, std::numeric_limits<uint32_t>::max(), iod)) return true;
  if (text.empty() || text.size() >= IF_NAMESIZE) return false;
  const std::string name(text);
  *iod = if_nametoindex(name.c_str());
  return *iod != 0;
}

// Words that `show route` prints and that carry nothing a route file gives the server.
bool is_shown_only(std::string_view word) {
  return word == "best" || word == "multicast" || word == "unresolved" || word == "aged";
}

// The path words of a line (from `first` on) into rec, whose prefix is set.
std::string parse_path_words(const std::vector<std::string_view>& words, size_t first,
                             morva_route_add_rec* rec) {
  bool have_next_hop = false, blackhole = false;
  for (size_t i = first; i < words.size(); ++i) {
    std::string_view key = words[i];
    if (is_shown_only(key)) continue;
    if (key == "blackhole") {
      if (have_next_hop) return "more than one next hop";
      blackhole = have_next_hop = true;
      continue;
    }
    if (i + 1 >= words.size()) return std::string("\"").append(key).append("\" needs a value");
    std::string_view value = words[++i];
    bool ok = true;
    if ((key == "via" || key == "dev") && rec->rnh_len != 0) {
      // After a recursive next hop, `via` and `dev` are the server's resolution of it, as
      // `show route` prints them: not the file's to give.
      continue;
    } else if (key == "via" || key == "recursive") {
      if (have_next_hop) return "more than one next hop";
      have_next_hop = true;
      if (key == "via") {
        auto addr = parse_address(value);
        if (!addr) return "bad address \"" + std::string(value) + "\"";
        // "::" would load as a path that leads nowhere: no gateway, and no attached interface.
        if (is_unspecified(*addr)) return "the unspecified address is not a next hop";
        std::memcpy(rec->gateway, addr->data(), 16);
      } else {
        // An address, or a tracked prefix as `show route` prints one (ADDRESS/LENGTH).
        auto next_hop = parse_prefix(value);
        if (!next_hop) return "bad address \"" + std::string(value) + "\"";
        if (is_unspecified(next_hop->addr)) return "the unspecified address is not a next hop";
        if (next_hop->addr[0] == 0xfe && (next_hop->addr[1] & 0xc0) == 0x80)
          return "a recursive next hop cannot be link-local";
        std::memcpy(rec->rnh_addr, next_hop->addr.data(), 16);
        rec->rnh_len = next_hop->length;
      }
    } else if (key == "dev") {
      ok = parse_interface(value, &rec->iod);
    } else if (key == "distance") {
      ok = parse_number(value, uint8_t{255}, &rec->distance);
    } else if (key == "metric") {
      ok = parse_number(value, std::numeric_limits<uint32_t>::max(), &rec->metric);
    } else if (key == "tag") {
      ok = parse_number(value, std::numeric_limits<uint32_t>::max(), &rec->tag);
    } else if (key == "type") {
      ok = parse_route_type(value, &rec->route_type);
    } else if (key == "table") {
      ok = parse_table_id(value, &rec->table_id);
    } else if (key == "ipv4-table") {
      uint32_t table = 0;
      ok = parse_number(value, uint32_t{INT32_MAX}, &table);
      rec->nh_table_id = int32_t(table);
    } else if (key == "flags") {
      ok = parse_path_flags(value, &rec->path_flags);
    } else if (key == "owner") {
      // Who owns a path is who loads it; the word is there because `show route` prints it.
    } else {
      return "unknown word \"" + std::string(key) + "\"";
    }
    if (!ok) return "bad value \"" + std::string(value) + "\" for " + std::string(key);
  }
  if (blackhole) {
    rec->route_type = MORVA_ROUTE_TYPE_DISCARD;
    rec->path_flags |= MORVA_NH_FLAG_DIRECT;
    return {};
  }
  if (!have_next_hop) {
    if (rec->iod == 0) return "an attached route needs \"dev\"";
    rec->path_flags |= MORVA_NH_FLAG_ATTACHED;
  }
  if (rec->rnh_len == 0) rec->path_flags |= MORVA_NH_FLAG_DIRECT;
  return {};
}

void start_record(const Prefix& prefix, const RouteDefaults& defaults, morva_route_add_rec* rec) {
  morva_route_add_direct(rec, defaults.table_id, prefix.addr.data(), prefix.length, nullptr, 0,
                         defaults.distance, 0);
  rec->route_type = defaults.route_type;
}

// The prefix word, after an `ip route`-style leading "blackhole" if there is one.
size_t prefix_word(const std::vector<std::string_view>& words) {
  return words.size() > 1 && words[0] == "blackhole" ? 1 : 0;
}

}  // namespace

std::string parse_route_line(std::string_view line, const RouteDefaults& defaults,
                             morva_route_add_rec* rec, bool* blank) {
  line = line.substr(0, line.find('#'));
  auto words = split_words(line);
  *blank = words.empty();
  if (words.empty()) return {};
  const size_t at = prefix_word(words);
  auto prefix = parse_route_prefix(words[at]);
  if (!prefix) return "bad prefix \"" + std::string(words[at]) + "\"";
  // A route `show route` printed without paths.
  if (words.size() >= 2 && words[1] == "unreachable") {
    *blank = true;
    return {};
  }
  start_record(*prefix, defaults, rec);
  if (at == 1) {
    std::vector<std::string_view> path{"blackhole"};
    path.insert(path.end(), words.begin() + 2, words.end());
    return parse_path_words(path, 0, rec);
  }
  return parse_path_words(words, 1, rec);
}

namespace {

enum class LineRead { line, end, too_long };

// One line without its end into `line`, at most kMaxLineBytes of it.
LineRead read_bounded_line(std::istream& in, std::string& line) {
  line.clear();
  std::streambuf* buf = in.rdbuf();
  for (;;) {
    const int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      return line.empty() ? LineRead::end : LineRead::line;
    }
    if (c == '\n') return LineRead::line;
    if (line.size() == kMaxLineBytes) return LineRead::too_long;
    line.push_back(char(c));
  }
}

}  // namespace

namespace {

// A route of several paths, as `show route` prints one: its prefix alone on a line, then one
// "nexthop" line per path.
struct MultipathHead {
  std::optional<Prefix> prefix;
  size_t line = 0;
  bool used = false;
};

bool is_head_line(const std::vector<std::string_view>& words) {
  if (words.empty() || words.size() > 2 || words[0] == "nexthop") return false;
  return parse_route_prefix(words[0]) && (words.size() == 1 || words[1] == "aged");
}

}  // namespace

size_t read_route_file(std::istream& in, const RouteDefaults& defaults,
                       const RouteFileHandlers& handlers) {
  std::string line;
  line.reserve(kMaxLineBytes);
  size_t number = 0, good = 0;
  uint64_t bytes = 0;
  morva_route_add_rec rec;
  MultipathHead head;
  // A prefix line that no nexthop line followed is what it looks like: a route without a path.
  auto close_head = [&] {
    if (head.prefix && !head.used) handlers.on_error({head.line, "an attached route needs \"dev\""});
    head = {};
  };
  bool more = true;
  while (more) {
    const LineRead got = read_bounded_line(in, line);
    if (got == LineRead::end) break;
    ++number;
    if (got == LineRead::too_long) {
      handlers.on_error({number, "line longer than " + std::to_string(kMaxLineBytes) +
                                     " bytes; the rest of the input is not read"});
      break;
    }
    bytes += line.size() + 1;
    const std::string_view text = std::string_view(line).substr(0, line.find('#'));
    const auto words = split_words(text);
    std::string reason;
    bool route = false;
    if (words.empty()) {
      // Blank lines and comments carry nothing and end nothing.
    } else if (words[0] == "nexthop") {
      if (!head.prefix) {
        reason = "a nexthop line needs the route's prefix on a line before it";
      } else {
        start_record(*head.prefix, defaults, &rec);
        reason = parse_path_words(words, 1, &rec);
        route = reason.empty();
        head.used = true;
      }
    } else if (is_head_line(words)) {
      close_head();
      head.prefix = parse_route_prefix(words[0]);
      head.line = number;
    } else {
      close_head();
      bool blank = false;
      reason = parse_route_line(text, defaults, &rec, &blank);
      route = reason.empty() && !blank;
    }
    if (!reason.empty()) {
      handlers.on_error({number, reason});
    } else if (route) {
      more = handlers.on_route(rec);
      ++good;
    }
    if (handlers.on_line) handlers.on_line(bytes);
  }
  if (more) close_head();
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
