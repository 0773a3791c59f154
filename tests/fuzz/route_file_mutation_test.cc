// Mutated lines of route files through the CLI's parser: every line is either blank, refused with
// a reason, or turned into a record the server would take as it stands (a prefix without host
// bits, one kind of next hop, values inside their ranges).  Fixed seeds; a failure names the line.
#include <gtest/gtest.h>
#include <morva/records.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/route_file.h"

namespace morva::cli {
namespace {

const char* const kLines[] = {
    "2001:db8::/32 via fe80::1 dev 3",
    "2001:db8:1::/48 via 2001:db8::1 dev 4 distance 20 metric 100 tag 7 type 3 table 2",
    "2001:db8:2::/64 recursive 2001:db8::5 distance 200",
    "2001:db8:3::/64 dev 5",
    "::/0 via fe80::ff dev 1 # default",
    "2001:db8::1 via fe80::2 dev 9",
    "   # only a comment",
    "",
};

const char* const kInserts[] = {
    " ",    "\t",   "\r",         "#",          "/",   ":",
    "::",   "via",  "recursive",  "dev",        "-1",  "256",
    "129",  "30",   "4294967295", "4294967296", "0",   "ffff:",
    "/128", "/0",   "fe80::1",    "1.2.3.4",    "x",   "99999999999999999999",
    "\xff", "\x01", "table",      "distance",   "type"};

std::string mutate(std::string line, std::mt19937& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t(0) : size_t(rng() % n); };
  for (int s = 0, steps = 1 + int(pick(3)); s < steps; ++s) {
    switch (pick(5)) {
      case 0:  // one character changed
        if (!line.empty()) line[pick(line.size())] = char(rng());
        break;
      case 1:  // a stretch dropped
        if (!line.empty()) {
          const size_t at = pick(line.size());
          line.erase(at, 1 + pick(8));
        }
        break;
      case 2:  // a word or a sign put in
        line.insert(pick(line.size() + 1), kInserts[pick(std::size(kInserts))]);
        break;
      case 3:  // cut short
        line.resize(pick(line.size() + 1));
        break;
      case 4: {  // a word swapped for an edge value
        const size_t at = line.find(' ', pick(line.size() + 1));
        if (at != std::string::npos)
          line.insert(at + 1, std::string(kInserts[pick(std::size(kInserts))]) + " ");
        break;
      }
    }
  }
  return line;
}

// What the server relies on in a record the CLI sends.  Empty when the record is sound.
std::string unsound(const morva_route_add_rec& rec) {
  if (rec.prefix_len > 128) return "prefix length above 128";
  for (int bit = rec.prefix_len; bit < 128; ++bit) {
    if (rec.prefix[bit / 8] & (0x80 >> (bit % 8))) return "host bits set";
  }
  if (rec.route_type >= MORVA_ROUTE_TYPE_COUNT) return "route type out of range";
  bool gateway = false;
  for (uint8_t b : rec.gateway) gateway |= b != 0;
  const bool recursive = rec.rnh_len != 0;
  if (recursive && rec.rnh_len != 128) return "recursive next hop of another length";
  if (recursive && gateway) return "both a gateway and a recursive next hop";
  if (recursive && rec.rnh_addr[0] == 0xfe && (rec.rnh_addr[1] & 0xc0) == 0x80) {
    return "link-local recursive next hop";
  }
  const bool attached = (rec.path_flags & MORVA_NH_FLAG_ATTACHED) != 0;
  if (attached && (gateway || recursive)) return "attached route with a next hop";
  if (attached && rec.iod == 0) return "attached route without an interface";
  if (!attached && !gateway && !recursive) return "no next hop at all";
  if (rec.attr_len > MORVA_REC_ATTR_MAX) return "attribute longer than its field";
  return {};
}

TEST(RouteFileMutation, MutatedLinesAreRefusedOrSound) {
  const RouteDefaults defaults{};
  int accepted = 0, refused = 0;
  for (uint32_t seed : {1u, 2u, 3u, 8u, 20261222u}) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 5000; ++i) {
      const std::string line = mutate(kLines[rng() % std::size(kLines)], rng);
      morva_route_add_rec rec{};
      bool blank = false;
      const std::string reason = parse_route_line(line, defaults, &rec, &blank);
      if (!reason.empty()) ++refused;
      if (blank || !reason.empty()) {
        EXPECT_FALSE(blank && !reason.empty()) << "seed " << seed << " case " << i;
        continue;
      }
      ++accepted;
      ASSERT_EQ(unsound(rec), "") << "seed " << seed << " case " << i << ": \"" << line << "\"";
    }
  }
  // The mutations reach both sides of the parser: a parser that refused everything would pass
  // the checks above.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

// Lines the mutations once got through: "::" as a next hop loaded a path with no gateway and no
// attached interface.
TEST(RouteFileMutation, UnspecifiedNextHopIsRefused) {
  for (const char* line : {"::/0 via :: ", "2001:db8::/32 via :: dev 3", "2001:db8::/32 via 0::0",
                           "2001:db8::/32 recursive ::"}) {
    morva_route_add_rec rec{};
    bool blank = false;
    EXPECT_EQ(parse_route_line(line, {}, &rec, &blank), "the unspecified address is not a next hop")
        << line;
    EXPECT_FALSE(blank);
  }
}

// A whole file of mutated lines: every line is counted once, as a route, an error or a blank.
TEST(RouteFileMutation, EveryLineOfAMutatedFileIsAccountedFor) {
  std::mt19937 rng(4242);
  for (int file = 0; file < 50; ++file) {
    std::string text;
    size_t blanks = 0;
    const size_t lines = 1 + rng() % 60;
    for (size_t i = 0; i < lines; ++i) {
      std::string line = mutate(kLines[rng() % std::size(kLines)], rng);
      // Line breaks are the file's, not the line's.
      for (char& c : line) {
        if (c == '\n') c = ' ';
      }
      morva_route_add_rec rec{};
      bool blank = false;
      if (parse_route_line(line, {}, &rec, &blank).empty() && blank) ++blanks;
      text += line + "\n";
    }
    std::istringstream in(text);
    size_t routes = 0, errors = 0;
    const size_t good = read_route_file(
        in, {}, [&](const morva_route_add_rec& rec) { routes += unsound(rec).empty(); },
        [&](const LineError& e) {
          ++errors;
          EXPECT_FALSE(e.reason.empty());
          EXPECT_GE(e.line, 1u);
          EXPECT_LE(e.line, lines);
        });
    EXPECT_EQ(good, routes) << "file " << file;
    EXPECT_EQ(routes + errors + blanks, lines) << "file " << file;
  }
}

}  // namespace
}  // namespace morva::cli
