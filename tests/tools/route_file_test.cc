// Route files as users write them: every accepted line becomes exactly the record the server will
// apply, and every bad line is reported with its number while the rest still load.
#include "cli/route_file.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "cli/prefix_text.h"

namespace morva::cli {
namespace {

TEST(PrefixText, ParsesAndRefuses) {
  struct Case {
    const char* text;
    const char* shown;  // null: refused
  } cases[] = {
      {"2001:db8::/32", "2001:db8::/32"},
      {"::/0", "::/0"},
      {"2001:db8::1", "2001:db8::1/128"},
      {"fe80::/10", "fe80::/10"},
      {"2001:db8::1/64", nullptr},
      {"2001:db8::/129", nullptr},
      {"2001:db8::/", nullptr},
      {"2001:db8::/3x", nullptr},
      {"10.0.0.0/8", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto prefix = parse_prefix(c.text);
    ASSERT_EQ(c.shown != nullptr, prefix.has_value()) << c.text;
    if (prefix) {
      EXPECT_EQ(c.shown, format_prefix(prefix->addr.data(), prefix->length));
    }
  }
}

morva_route_add_rec parse_ok(const char* line) {
  morva_route_add_rec rec;
  bool blank = true;
  std::string reason = parse_route_line(line, RouteDefaults{}, &rec, &blank);
  EXPECT_EQ("", reason) << line;
  EXPECT_FALSE(blank) << line;
  return rec;
}

TEST(RouteFile, DirectRouteWithEveryAttribute) {
  auto rec =
      parse_ok("2001:db8::/32 via fe80::1 dev 3 distance 110 metric 20 tag 7 type 2 table 5");
  EXPECT_EQ(5u, rec.table_id);
  EXPECT_EQ(32, rec.prefix_len);
  EXPECT_EQ("fe80::1", format_address(rec.gateway));
  EXPECT_EQ(3u, rec.iod);
  EXPECT_EQ(110, rec.distance);
  EXPECT_EQ(20u, rec.metric);
  EXPECT_EQ(7u, rec.tag);
  EXPECT_EQ(2u, rec.route_type);
  EXPECT_EQ(0, rec.rnh_len);
  EXPECT_EQ(MORVA_NH_FLAG_DIRECT, rec.path_flags);
}

TEST(RouteFile, RecursiveAndAttachedRoutes) {
  auto recursive = parse_ok("2001:db8:1::/48 recursive 2001:db8::1 distance 200");
  EXPECT_EQ(128, recursive.rnh_len);
  EXPECT_EQ("2001:db8::1", format_address(recursive.rnh_addr));
  EXPECT_EQ(0, recursive.path_flags);

  auto attached = parse_ok("2001:db8:2::/64 dev 4   # a connected subnet");
  EXPECT_EQ(MORVA_NH_FLAG_ATTACHED | MORVA_NH_FLAG_DIRECT, attached.path_flags);
  EXPECT_EQ(4u, attached.iod);
}

TEST(RouteFile, BadLinesSayWhy) {
  struct Case {
    const char* line;
    const char* reason;
  } cases[] = {
      {"2001:db8::1/32 via fe80::1 dev 1", "bad prefix \"2001:db8::1/32\""},
      {"2001:db8::/32 via nowhere dev 1", "bad address \"nowhere\""},
      {"2001:db8::/32 via fe80::1 dev", "\"dev\" needs a value"},
      {"2001:db8::/32 via fe80::1 distance 256", "bad value \"256\" for distance"},
      {"2001:db8::/32 via fe80::1 type 30", "bad value \"30\" for type"},
      {"2001:db8::/32 via fe80::1 colour red", "unknown word \"colour\""},
      {"2001:db8::/32 via fe80::1 recursive 2001::1", "more than one next hop"},
      {"2001:db8::/32 recursive fe80::9", "a recursive next hop cannot be link-local"},
      {"2001:db8::/32", "an attached route needs \"dev\""},
      {"2001:db8::/32 via fe80::1 type nonsense", "bad value \"nonsense\" for type"},
      {"2001:db8::/32 via fe80::1 type external", "bad value \"external\" for type"},
      {"2001:db8::/32 via fe80::1 flags direct,shiny", "bad value \"direct,shiny\" for flags"},
      {"2001:db8::/32 dev no-such-interface0", "bad value \"no-such-interface0\" for dev"},
      {"2001:db8::/32 blackhole via fe80::1", "more than one next hop"},
  };
  for (const Case& c : cases) {
    morva_route_add_rec rec;
    bool blank = false;
    EXPECT_EQ(c.reason, parse_route_line(c.line, RouteDefaults{}, &rec, &blank)) << c.line;
  }
}

// What `morva show route` prints reads back as the paths it shows: the words that are the server's
// (owner, best, the resolution of a recursive next hop) are passed over.
TEST(RouteFile, ReadsWhatShowRoutePrints) {
  auto direct = parse_ok(
      "2001:db8::/32 via fe80::1 dev 2 ipv4-table 7 owner static distance 1 metric 5 type rip "
      "tag 9 flags held,direct multicast best aged");
  EXPECT_EQ("fe80::1", format_address(direct.gateway));
  EXPECT_EQ(2u, direct.iod);
  EXPECT_EQ(7, direct.nh_table_id);
  EXPECT_EQ(5u, direct.metric);
  EXPECT_EQ(4u, direct.route_type);
  EXPECT_EQ(9u, direct.tag);
  EXPECT_EQ(MORVA_NH_FLAG_HELD | MORVA_NH_FLAG_DIRECT, direct.path_flags);

  auto recursive = parse_ok(
      "2a00::/29 recursive 2001:db8:ffff::1 via fe80::2 dev 3 owner bgp distance 20 metric 0 best");
  EXPECT_EQ("2001:db8:ffff::1", format_address(recursive.rnh_addr));
  EXPECT_EQ(128, recursive.rnh_len);
  EXPECT_EQ(0u, recursive.iod);
  EXPECT_EQ("::", format_address(recursive.gateway));
  auto tracked = parse_ok("2a00::/29 recursive 2001:db8::/48 unresolved owner bgp");
  EXPECT_EQ(48, tracked.rnh_len);

  EXPECT_EQ(0x80000002u, parse_ok("2001:db8::/32 via fe80::1 table 0x80000002").table_id);
  auto fallback = parse_ok("default via fe80::1 dev 2");
  EXPECT_EQ(0, fallback.prefix_len);
  for (const char* line : {"2001:db8:dead::/48 blackhole owner static distance 1 metric 0 type "
                           "discard best",
                           "blackhole 2001:db8:dead::/48"}) {
    auto discard = parse_ok(line);
    EXPECT_EQ(48, discard.prefix_len) << line;
    EXPECT_EQ(uint32_t{MORVA_ROUTE_TYPE_DISCARD}, discard.route_type) << line;
    EXPECT_EQ(0u, discard.iod) << line;
    EXPECT_EQ(MORVA_NH_FLAG_DIRECT, discard.path_flags) << line;
  }
  // An interface by the name the system gives it.
  EXPECT_EQ(1u, parse_ok("2001:db8:2::/64 dev lo").iod);

  morva_route_add_rec rec;
  bool blank = false;
  EXPECT_EQ("", parse_route_line("::/0 unreachable", RouteDefaults{}, &rec, &blank));
  EXPECT_TRUE(blank);
}

TEST(RouteFile, SeveralPathsOnNexthopLinesAfterTheirPrefix) {
  std::istringstream file(
      "2001:db8:1::/48\n"
      "\tnexthop via fe80::1 dev 2 owner igp distance 115 metric 20 best\n"
      "\tnexthop via fe80::2 dev 3 owner igp distance 115 metric 20 best\n"
      "2001:db8:2::/48\n"            // 4: a prefix no nexthop line follows
      "\tnexthop via fe80::3 dev 4\n"  // 5: follows 4, so 4 is fine after all
      "2001:db8:3::/48\n"            // 6: followed by a route line, so it has no path
      "2001:db8:4::/48 via fe80::4 dev 5\n"
      "2001:db8:5::/48 aged\n");     // 8: at the end, no path
  std::vector<std::pair<uint8_t, uint32_t>> paths;  // prefix's 5th byte, iod
  std::vector<size_t> bad_lines;
  read_route_file(
      file, RouteDefaults{},
      [&](const morva_route_add_rec& rec) { paths.push_back({rec.prefix[5], rec.iod}); },
      [&](const LineError& error) { bad_lines.push_back(error.line); });
  EXPECT_EQ((std::vector<std::pair<uint8_t, uint32_t>>{{1, 2}, {1, 3}, {2, 4}, {4, 5}}), paths);
  EXPECT_EQ((std::vector<size_t>{6, 8}), bad_lines);

  std::istringstream orphan("\tnexthop via fe80::1 dev 2\n");
  bad_lines.clear();
  read_route_file(
      orphan, RouteDefaults{}, [](const morva_route_add_rec&) {},
      [&](const LineError& error) { bad_lines.push_back(error.line); });
  EXPECT_EQ((std::vector<size_t>{1}), bad_lines);
}

// A line longer than any route (a stream without line ends, such as /dev/zero) is reported with
// its number and ends the reading, so memory stays bounded.
TEST(RouteFile, ALineLongerThanAnyRouteEndsTheReading) {
  std::istringstream file("2001:db8::/32 via fe80::1 dev 1\n" + std::string(kMaxLineBytes + 1, '\0') +
                          "\n2001:db8:1::/48 via fe80::1 dev 1\n");
  std::vector<LineError> errors;
  size_t good = read_route_file(
      file, RouteDefaults{}, [](const morva_route_add_rec&) {},
      [&](const LineError& error) { errors.push_back(error); });
  EXPECT_EQ(1u, good);
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(2u, errors[0].line);
  EXPECT_EQ("line longer than 4096 bytes; the rest of the input is not read", errors[0].reason);
  // Exactly the limit is still a line.
  std::istringstream at_limit(std::string(kMaxLineBytes, ' ') + "\n");
  errors.clear();
  read_route_file(
      at_limit, RouteDefaults{}, [](const morva_route_add_rec&) {},
      [&](const LineError& error) { errors.push_back(error); });
  EXPECT_TRUE(errors.empty());
}

TEST(RouteFile, StreamReportsLineNumbersAndKeepsGoodLines) {
  std::istringstream file(
      "# routes\n"
      "2001:db8::/32 via fe80::1 dev 1\n"
      "\n"
      "garbage\n"
      "2001:db8:1::/48 recursive 2001:db8::1\n"
      "2001:db8:2::/48 via fe80::1 metric -1\n");
  std::vector<uint8_t> lengths;
  std::vector<size_t> bad_lines;
  size_t good = read_route_file(
      file, RouteDefaults{},
      [&](const morva_route_add_rec& rec) { lengths.push_back(rec.prefix_len); },
      [&](const LineError& error) { bad_lines.push_back(error.line); });
  EXPECT_EQ(2u, good);
  EXPECT_EQ((std::vector<uint8_t>{32, 48}), lengths);
  EXPECT_EQ((std::vector<size_t>{4, 6}), bad_lines);
}

// What `morva load` relies on: a route handler that says stop ends the reading after its own line
// (the rest of the file is neither parsed nor reported), and every line read, blank or bad ones
// too, is followed by the bytes read so far, each line counted with its end.
TEST(RouteFile, StopsWhenTheRouteHandlerSaysSoAndCountsTheBytesOfEveryLine) {
  std::istringstream file(
      "2001:db8::/32 via fe80::1 dev 1\n"
      "\n"
      "garbage\n"
      "2001:db8:1::/48 recursive 2001:db8::1\n"
      "bad too\n"
      "2001:db8:2::/48 recursive 2001:db8::2\n");
  std::vector<uint8_t> lengths;
  std::vector<size_t> bad_lines;
  std::vector<uint64_t> bytes;
  RouteFileHandlers handlers;
  handlers.on_route = [&](const morva_route_add_rec& rec) {
    lengths.push_back(rec.prefix_len);
    return lengths.size() < 2;
  };
  handlers.on_error = [&](const LineError& error) { bad_lines.push_back(error.line); };
  handlers.on_line = [&](uint64_t read) { bytes.push_back(read); };
  size_t good = read_route_file(file, RouteDefaults{}, handlers);
  EXPECT_EQ(2u, good);
  EXPECT_EQ((std::vector<uint8_t>{32, 48}), lengths);
  EXPECT_EQ((std::vector<size_t>{3}), bad_lines);
  EXPECT_EQ((std::vector<uint64_t>{32, 33, 41, 79}), bytes);
  std::string rest;
  std::getline(file, rest);
  EXPECT_EQ("bad too", rest) << "the line after the stop is left unread";
}

TEST(RouteFile, ReadsWithoutALineHandler) {
  std::istringstream file("2001:db8::/32 via fe80::1 dev 1\n");
  RouteFileHandlers handlers;
  handlers.on_route = [](const morva_route_add_rec&) { return true; };
  handlers.on_error = [](const LineError&) {};
  EXPECT_EQ(1u, read_route_file(file, RouteDefaults{}, handlers));
}

}  // namespace
}  // namespace morva::cli
