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
  };
  for (const Case& c : cases) {
    morva_route_add_rec rec;
    bool blank = false;
    EXPECT_EQ(c.reason, parse_route_line(c.line, RouteDefaults{}, &rec, &blank)) << c.line;
  }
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
