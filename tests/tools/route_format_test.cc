// The text and JSON forms of routes: what users and scripts read, so checked to the byte.
#include "cli/route_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cli/json_out.h"
#include "cli/prefix_text.h"

namespace morva::cli {
namespace {

// Builds route views by hand and compares what route_text, route_json and JsonArrayStream write
// for them with literal strings or single JSON members. Paths come from direct, route gathers them
// under a parsed prefix and derives the best count, and the tests change the fields the helpers
// leave alone. Whole strings are compared where spacing and member order matter, and single
// members where only one choice of the formatter is at stake. The stream test writes to memory, so
// its brackets, commas and line ends can be compared the same way.
Address addr(const char* text) {
  return parse_address(text).value();
}

// A null gateway leaves the address empty, which takes "via" out of the text. The direct flag is
// set on every path made here, so the recursive and blackhole text cases have to clear it.
PathView direct(const char* gateway, uint32_t iod, const char* owner, uint8_t distance,
                uint32_t metric, bool best) {
  PathView p;
  if (gateway) p.gateway = addr(gateway);
  p.iod = iod;
  p.owner = owner;
  p.distance = distance;
  p.metric = metric;
  p.best = best;
  // With -1 the text has no "ipv4-table" words; the v4 path below sets 7 and gets "ipv4-table 7".
  p.nh_table_id = -1;
  p.flags = MORVA_NH_FLAG_DIRECT;
  return p;
}

RouteView route(const char* prefix, std::initializer_list<PathView> paths) {
  RouteView r;
  auto p = parse_prefix(prefix).value();
  r.prefix = p.addr;
  r.length = p.length;
  r.paths = paths;
  // Adds one for each path that is best and not multicast. A best unicast path beside a best
  // multicast one therefore gives 1, not 2.
  for (const PathView& path : r.paths) r.best_count += path.best && !path.multicast;
  return r;
}

TEST(RouteText, ShapesOfRoutes) {
  PathView recursive = direct(nullptr, 0, "bgp", 20, 0, true);
  recursive.recursive = true;
  recursive.rnh = addr("2001:db8:ffff::1");
  recursive.rnh_len = 128;
  recursive.resolved = true;
  recursive.fwd = addr("fe80::1");
  recursive.fwd_iod = 2;
  recursive.flags = 0;
  recursive.route_type = 20;
  recursive.type_name = "external";
  // Copied from the resolved path, so only the forwarding address differs: "via" disappears while
  // "dev 2" stays.
  PathView on_link = recursive;
  on_link.fwd = Address{};
  PathView unresolved = recursive;
  // The copied fwd and fwd_iod stay filled in, so the expected text also shows that they are left
  // out while the path is unresolved.
  unresolved.resolved = false;
  unresolved.tag = 65001;
  PathView attached = direct(nullptr, 3, "static", 0, 0, true);
  attached.flags |= MORVA_NH_FLAG_ATTACHED;
  PathView v4 = direct("fe80::9", 4, "igp", 115, 10, false);
  v4.nh_table_id = 7;
  PathView blackhole = direct(nullptr, 0, "static", 1, 0, true);
  blackhole.flags = 0;
  blackhole.route_type = MORVA_ROUTE_TYPE_DISCARD;
  blackhole.type_name = "discard";

  struct Case {
    RouteView r;
    const char* text;
  } cases[] = {
      {route("2001:db8::/32", {direct("fe80::1", 2, "static", 1, 0, true)}),
       "2001:db8::/32 via fe80::1 dev 2 owner static distance 1 metric 0 flags direct best\n"},
      {route("2a00:1::/48", {recursive}),
       "2a00:1::/48 recursive 2001:db8:ffff::1 via fe80::1 dev 2 owner bgp distance 20 metric 0 "
       "type 20 best\n"},
      {route("2a00:3::/48", {on_link}),
       "2a00:3::/48 recursive 2001:db8:ffff::1 dev 2 owner bgp distance 20 metric 0 type 20 "
       "best\n"},
      {route("2a00:2::/48", {unresolved}),
       "2a00:2::/48 recursive 2001:db8:ffff::1 unresolved owner bgp distance 20 metric 0 type "
       "20 tag 65001 best\n"},
      {route("2001:db8:200::/64", {attached}),
       "2001:db8:200::/64 dev 3 owner static distance 0 metric 0 flags attached,direct best\n"},
      {route("::/0", {}), "default unreachable\n"},
      {route("2001:db8:dead::/48", {blackhole}),
       "2001:db8:dead::/48 blackhole owner static distance 1 metric 0 type discard best\n"},
      {route("2001:db8:1::/48", {direct("fe80::1", 2, "igp", 115, 20, true),
                                 direct("fe80::2", 3, "igp", 115, 20, true), v4}),
       "2001:db8:1::/48\n"
       "\tnexthop via fe80::1 dev 2 owner igp distance 115 metric 20 flags direct best\n"
       "\tnexthop via fe80::2 dev 3 owner igp distance 115 metric 20 flags direct best\n"
       "\tnexthop via fe80::9 dev 4 ipv4-table 7 owner igp distance 115 metric 10 flags direct\n"},
  };
  // The number of paths picks the shape: none gives "unreachable", one shares the line with the
  // prefix, and several put the prefix on its own line with a tabbed "nexthop" line for each path.
  for (const Case& c : cases) EXPECT_EQ(c.text, route_text(c.r));

  RouteView aged = route("2001:db8::/32", {direct("fe80::1", 2, "static", 1, 0, true)});
  // Aged belongs to the route, not to a path, yet in the one-line form it follows the path's own
  // "best".
  aged.flags = MORVA_RTE_FLAG_AGED;
  EXPECT_EQ(
      "2001:db8::/32 via fe80::1 dev 2 owner static distance 1 metric 0 flags direct best aged\n",
      route_text(aged));
}

TEST(RouteJson, OnePathBesideTheRouteSeveralInNexthops) {
  PathView p = direct("fe80::1", 2, "st\"a\\tic\x01\xc2\xb5", 1, 5, true);
  p.tag = 9;
  EXPECT_EQ(
      "{\"dst\":\"2001:db8::/32\",\"gateway\":\"fe80::1\",\"dev\":2,"
      "\"protocol\":\"st\\\"a\\\\tic\\u0001\xc2\xb5\",\"metric\":5,\"distance\":1,\"tag\":9,"
      "\"route_type\":\"\",\"route_type_id\":0,\"flags\":[\"direct\"],\"multicast\":false,"
      "\"best\":true,\"best_count\":1,\"mbest_count\":0,\"in_hw\":false,\"aged\":false,"
      "\"converged\":false}",
      json_text(route_json(route("2001:db8::/32", {p})), false));

  PathView m = direct("fe80::2", 3, "pim", 1, 0, true);
  m.multicast = true;
  // With two paths the gateway moves from the top level into the entries of "nexthops".
  RouteView both = route("::/0", {p, m});
  Json j = route_json(both);
  EXPECT_EQ(j["dst"], "default");
  ASSERT_EQ(j["nexthops"].size(), 2u);
  EXPECT_EQ(j["nexthops"][1]["gateway"], "fe80::2");
  EXPECT_EQ(j["nexthops"][1]["multicast"], true);
  EXPECT_FALSE(j.contains("gateway"));
}

TEST(RouteJson, RecursiveAndBlackholePaths) {
  PathView p = direct(nullptr, 0, "bgp", 20, 0, true);
  p.recursive = true;
  p.rnh = addr("2001:db8:ffff::1");
  p.rnh_len = 128;
  p.flags = 0;
  Json unresolved = route_json(route("2a00::/29", {p}));
  // JSON appends the length to the recursive next hop, here /128, whereas the text form prints the
  // bare address.
  EXPECT_EQ(unresolved["recursive"], "2001:db8:ffff::1/128");
  EXPECT_EQ(unresolved["resolved"], false);
  EXPECT_FALSE(unresolved.contains("dev"));
  p.resolved = true;
  p.fwd = addr("fe80::7");
  p.fwd_iod = 4;
  Json resolved = route_json(route("2a00::/29", {p}));
  // The path's own gateway is empty and its iod is 0, so these values can only come from fwd and
  // fwd_iod.
  EXPECT_EQ(resolved["gateway"], "fe80::7");
  EXPECT_EQ(resolved["dev"], 4);

  PathView discard = direct(nullptr, 0, "static", 1, 0, true);
  discard.route_type = MORVA_ROUTE_TYPE_DISCARD;
  Json blackhole = route_json(route("2001:db8::/32", {discard}));
  EXPECT_EQ(blackhole["type"], "blackhole");
  EXPECT_FALSE(blackhole.contains("dev"));
}

TEST(JsonArrayStream, EmptyAndSeveralCompactAndPretty) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  {
    JsonArrayStream s(out, false);
    s.close();
    // A second close must add nothing: the expected text holds a single "[]" line for this stream.
    s.close();
  }
  {
    JsonArrayStream s(out, false);
    s.add(1);
    s.add(Json{{"a", 2}});
    s.close();
  }
  {
    JsonArrayStream s(out, true);
    s.add(Json{{"a", 2}});
    s.close();
  }
  // open_memstream makes buf and len valid only after a flush or close, so this has to come before
  // they are read.
  std::fclose(out);
  const std::string text(buf, len);
  EXPECT_EQ("[]\n[\n1,\n{\"a\":2}\n]\n[\n  {\n    \"a\": 2\n  }\n]\n", text);
  std::free(buf);
  // What is written parses back, the pretty form too.
  EXPECT_EQ(Json::parse(text.substr(text.rfind("[\n  {"))), Json::parse("[{\"a\":2}]"));
}

TEST(JsonText, BytesThatAreNotUtf8AreReplacedNotFatal) {
  // The stray 0xFF becomes U+FFFD, the bytes EF BF BD. Both literals are split before "b" because
  // b is a hex digit and would otherwise be taken into the escape.
  EXPECT_EQ("\"a\xef\xbf\xbd" "b\"", json_text(Json("a\xff" "b"), false));
}

}  // namespace
}  // namespace morva::cli
