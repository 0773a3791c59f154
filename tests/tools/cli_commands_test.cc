// The morva program against a RIB of known content, built here with the store: each command's
// text and JSON, and its exit code for found, not found and bad input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/json_out.h"
#include "platform/transport/mts.h"
#include "support/rib_fixture.h"
#include "tools/cli_run.h"

namespace morva::testing {
namespace {

// Runs morva with the arguments in the given VDC and runtime directory, output to files.
CliRun run_cli_in(uint32_t vdc, const std::string& rundir, const std::vector<std::string>& args) {
  // The VDC and directory travel in the environment, so args can start with the command itself.
  // The output files lie in rundir, and the next run there overwrites them.
  return run_cli(rundir, args, {"MORVA_VDC=" + std::to_string(vdc), "MORVA_RUNDIR=" + rundir});
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

constexpr uint32_t kBlueTable = 0x80000002u;

// Three clients and a small table: a static /32, an IGP loopback over two equal paths, a BGP
// prefix recursive over that loopback, and a second table in another VRF.  Something listens at
// the server's address, as morvad would, so the program's check for a server passes.
class CliCommands : public RibFixture {
 protected:
  void SetUp() override {
    RibFixture::SetUp();
    // The order of these calls shows in the output: the tests below expect static, igp and bgp at
    // indexes 1, 2 and 3. The second argument is printed as the client's type.
    morva_pib* st = add_client("static", 2);
    morva_pib* igp = add_client("igp", 3);
    morva_pib* bgp = add_client("bgp", 4);
    morva_pib* mrib = add_client("mrib", 5, MORVA_PIB_FLAG_MULTICAST);
    ASSERT_TRUE(st && igp && bgp && mrib);
    add_path(add_route("2001:db8::/32"), st, "fe80::1", 2, 1, 0);
    morva_rte* loop = add_route("2001:db8:ffff::1/128");
    // The first two paths tie at distance 115 and metric 10 and are both best; the third, with
    // metric 30, is kept and listed but not marked best.
    add_path(loop, igp, "fe80::2", 3, 115, 10);
    add_path(loop, igp, "fe80::3", 4, 115, 10);
    add_path(loop, igp, "fe80::9", 5, 115, 30);
    add_recursive_path(add_route("2a00::/29"), bgp, "2001:db8:ffff::1", kDefaultTableId, 20, 0);
    // This supplies the gateway and device the recursive BGP route is printed with: fe80::2 dev 3,
    // although the loopback has two best paths.
    resolve("2001:db8:ffff::1", "fe80::2", 3);
    add_path(add_route("2001:db8:40::/48"), mrib, "fe80::40", 6, 5, 7);
    morva_tib* blue = add_table(kBlueTable, "base", "blue");
    // The static client now has a path in both tables, which is why the client list must show two
    // table ids for it.
    add_path(add_route(blue, "2001:db8:b::/48"), st, "fe80::b", 7, 1, 0);
    {
      // The store is changed while this guard is held; the block ends its scope before the gate is
      // posted and a child process reads the result.
      auto guard = write_guard();
      // The IGP has converged in the default table; the static client's routes may be
      // redistributed by the IGP.
      store().nib_for(igp, kDefaultTableId)->flags |= MORVA_NIB_FLAG_CONVERGED;
      // A client's bit is its index less one: igp has index 2, so the mask is 1 << 1 = 2. The bit
      // for bgp, index 3, stays clear, and the redist case for bgp expects a refusal.
      morva_nib_set_redist_mask(store().nib_for(st, kDefaultTableId),
                                uint64_t(1) << (igp->client_index - 1));
    }
    ASSERT_TRUE(post_gate());
    mts_address server{MTS_RIB_NODE, MTS_RIB_SAP};
    ASSERT_EQ(mts_listen(&server, &listener_), 0);
  }
  void TearDown() override {
    // The handle is still MTS_NO_HANDLE when SetUp stopped early, and again after the test that
    // closes the listener itself, so neither case closes a handle here.
    if (listener_ != MTS_NO_HANDLE) mts_close(listener_);
    RibFixture::TearDown();
  }
  CliRun cli(const std::vector<std::string>& args) {
    // Each call is a new child process, so nothing but the shared RIB and the arguments carries
    // over from one command to the next.
    return run_cli_in(vdc(), rib().rundir(), args);
  }

  uint32_t listener_ = MTS_NO_HANDLE;
};

TEST_F(CliCommands, ShowRouteText) {
  CliRun r = cli({"show", "route"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Routes come out in prefix order, not in the order SetUp added them. A single path shares its
  // route's line; several go on lines of their own, each indented by a tab.
  EXPECT_EQ(r.out,
            "2001:db8::/32 via fe80::1 dev 2 owner static distance 1 metric 0 best\n"
            "2001:db8:40::/48 via fe80::40 dev 6 owner mrib distance 5 metric 7 multicast best\n"
            "2001:db8:ffff::1/128\n"
            "\tnexthop via fe80::2 dev 3 owner igp distance 115 metric 10 best\n"
            "\tnexthop via fe80::3 dev 4 owner igp distance 115 metric 10 best\n"
            "\tnexthop via fe80::9 dev 5 owner igp distance 115 metric 30\n"
            "2a00::/29 recursive 2001:db8:ffff::1 via fe80::2 dev 3 owner bgp distance 20 "
            "metric 0 best\n");

  CliRun one = cli({"show", "route", "2a00::/29"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out,
            "2a00::/29 recursive 2001:db8:ffff::1 via fe80::2 dev 3 owner bgp distance 20 "
            "metric 0 best\n");

  // The same table is asked for by VRF and name, then by hex id, then by decimal id, and the
  // output must not differ.
  CliRun blue = cli({"show", "route", "--vrf", "blue", "--table-name", "base"});
  EXPECT_EQ(blue.status, 0) << blue.err;
  EXPECT_EQ(blue.out, "2001:db8:b::/48 via fe80::b dev 7 owner static distance 1 metric 0 best\n");
  CliRun by_id = cli({"show", "route", "--table", "0x80000002"});
  EXPECT_EQ(by_id.out, blue.out);
  // A table id is decimal or 0x hex, as route files write it: a leading 0 does not make it octal.
  CliRun by_decimal = cli({"show", "route", "--table", "02147483650"});
  // 2147483650 is 0x80000002. Taken as octal, the number would break off at its digit 8 and name
  // another table.
  EXPECT_EQ(by_decimal.status, 0) << by_decimal.err;
  EXPECT_EQ(by_decimal.out, blue.out);

  CliRun own = cli({"show", "route", "--client", "igp"});
  EXPECT_EQ(own.status, 0) << own.err;
  // The prefixes in this table all begin with 2 and nexthop lines with a tab, so a newline
  // followed by 2 would mean a second route got past the client filter.
  EXPECT_EQ(count_of(own.out, "\n2"), 0u);
  EXPECT_EQ(own.out.rfind("2001:db8:ffff::1/128\n", 0), 0u) << own.out;
}

TEST_F(CliCommands, ShowRouteJsonStreamsOneObjectPerRoute) {
  CliRun r = cli({"-j", "show", "route"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.rfind("[\n{\"dst\":\"2001:db8::/32\"", 0), 0u) << r.out;
  // Four routes have three joins between them, each a comma and a line break.
  EXPECT_EQ(count_of(r.out, "},\n{\"dst\""), 3u);
  // The ASSERT on the opening text has already shown that the output is longer than three
  // characters, so the subtraction cannot wrap.
  EXPECT_EQ(r.out.substr(r.out.size() - 3), "\n]\n");
  const cli::Json routes = cli::Json::parse(r.out);
  ASSERT_EQ(routes.size(), 4u);
  // One path: its fields beside the route's, under the keys of `ip -j route`.
  const cli::Json& bgp = routes[3];
  EXPECT_EQ(bgp["dst"], "2a00::/29");
  // JSON gives the recursive next hop as a /128 prefix, where the text form prints the bare
  // address.
  EXPECT_EQ(bgp["recursive"], "2001:db8:ffff::1/128");
  EXPECT_EQ(bgp["resolved"], true);
  EXPECT_EQ(bgp["gateway"], "fe80::2");
  EXPECT_EQ(bgp["dev"], 3);
  EXPECT_EQ(bgp["protocol"], "bgp");
  EXPECT_EQ(bgp["metric"], 0);
  EXPECT_EQ(bgp["best"], true);
  // Several: in nexthops.
  const cli::Json& loopback = routes[2];
  EXPECT_EQ(loopback["dst"], "2001:db8:ffff::1/128");
  ASSERT_EQ(loopback["nexthops"].size(), 3u);
  EXPECT_EQ(loopback["nexthops"][2]["gateway"], "fe80::9");
  EXPECT_EQ(loopback["nexthops"][2]["best"], false);

  CliRun empty = cli({"-j", "show", "route", "--client", "bgp", "--table", "0x80000002"});
  // A filter that leaves no routes is a success with an empty list; asking for one prefix that is
  // absent gives status 1 instead.
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "[]\n");
  CliRun pretty = cli({"-p", "show", "route", "2a00::/29"});
  EXPECT_EQ(pretty.out.rfind("[\n  {\n    \"dst\": \"2a00::/29\",\n", 0), 0u) << pretty.out;
  EXPECT_EQ(cli::Json::parse(pretty.out)[0], bgp);
}

TEST_F(CliCommands, TablesAndClients) {
  CliRun t = cli({"show", "tables"});
  EXPECT_EQ(t.status, 0) << t.err;
  // The count is of prefixes, not paths: the loopback's three paths add one to the default table's
  // 4.
  EXPECT_EQ(t.out,
            "ID          VRF               TABLE             STATE           ROUTES\n"
            "0x80000001  default           base              UP              4\n"
            "0x80000002  blue              base              UP              1\n");
  CliRun tj = cli({"--json", "show", "tables"});
  EXPECT_EQ(
      tj.out,
      "[\n{\"table\":\"0x80000001\",\"vrf\":\"default\",\"name\":\"base\",\"state\":\"UP\","
      "\"routes\":4},\n{\"table\":\"0x80000002\",\"vrf\":\"blue\",\"name\":\"base\","
      "\"state\":\"UP\",\"routes\":1}\n]\n");

  // The program's own options may also follow the command.
  EXPECT_EQ(cli({"show", "tables", "-j"}).out, tj.out);

  CliRun c = cli({"show", "clients"});
  EXPECT_EQ(c.status, 0) << c.err;
  // The numbers after the name are index, type and flags. The converged mark follows the table id,
  // as SetUp set that flag on the igp's entry for the default table.
  EXPECT_NE(c.out.find("igp                                   2     3  0x00000000  "
                       "0x80000001(converged)\n"),
            std::string::npos)
      << c.out;
  EXPECT_NE(c.out.find("static                                1     2  0x00000000  "
                       "0x80000001 0x80000002\n"),
            std::string::npos)
      << c.out;
  CliRun cj = cli({"-j", "show", "clients"});
  EXPECT_NE(
      cj.out.find("{\"name\":\"bgp\",\"index\":3,\"type\":4,\"flags\":0,\"multicast\":false,"),
      std::string::npos)
      << cj.out;
  EXPECT_NE(cj.out.find("\"tables\":[{\"table\":\"0x80000001\",\"converged\":true}]"),
            std::string::npos)
      << cj.out;
}

TEST_F(CliCommands, QuestionsAndTheirAnswers) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // Null leaves the output unchecked, while an empty string demands that nothing was printed.
    const char* out;  // exact standard output
  } cases[] = {
      {{"lookup", "2a00:1:2::3"},
       0,
       "2a00:1:2::3 matches 2a00::/29\n2a00::/29 recursive 2001:db8:ffff::1 via fe80::2 dev 3 "
       "owner bgp distance 20 metric 0 best\n"},
      {{"lookup", "3fff::1"}, 1, ""},
      {{"-j", "lookup", "3fff::1"}, 1, "[]\n"},
      {{"-j", "lookup", "2001:db8::7"}, 0, nullptr},
      {{"resolve", "2a00::1"}, 0, "2a00::1 via fe80::2 dev 3 table 0x80000001\n"},
      {{"-j", "resolve", "2a00::1"},
       0,
       "[{\"address\":\"2a00::1\",\"gateway\":\"fe80::2\",\"dev\":3,\"table\":\"0x80000001\"}]\n"},
      {{"resolve", "3fff::1"}, 1, ""},
      {{"redist", "igp", "2001:db8::/32"},
       0,
       "igp may redistribute 2001:db8::/32 from static distance 1 metric 0 tag 0\n"},
      {{"redist", "bgp", "2001:db8::/32"}, 1, "bgp may not redistribute 2001:db8::/32\n"},
      {{"redist", "nobody", "2001:db8::/32"}, 1, ""},
      {{"converged", "igp", "default"}, 0, "igp has converged in table 0x80000001\n"},
      {{"converged", "bgp", "0x80000001"}, 1, "bgp has not converged in table 0x80000001\n"},
      {{"converged", "nobody", "default"}, 1, ""},
      {{"-j", "converged", "igp", "default"},
       0,
       "[{\"client\":\"igp\",\"table\":\"0x80000001\",\"converged\":true}]\n"},
      {{"mpath", "2001:db8:40::5", "ff0e::1"},
       0,
       "2001:db8:40::5 group ff0e::1 rpf via fe80::40 dev 6 distance 5 metric 7\n"},
      {{"mpath", "3fff::1", "ff0e::1"}, 1, ""},
      {{"show", "route", "2001:db8:1::/48"}, 1, ""},
      {{"show", "route", "--table", "77"}, 1, ""},
  };
  // Status 1 covers both an answer of no and a thing not found, such as an unknown client or
  // table. With -j, a failed lookup still prints an empty list, so its output stays parseable.
  for (const Case& c : cases) {
    CliRun r = cli(c.args);
    const std::string shown = joined(c.args);
    expect_result(r, c.status, c.out, shown);
  }
  // This is the case whose output was left null above. The address lies in 2001:db8::/32 but in
  // neither longer prefix under it, so the /32 must answer.
  const cli::Json j = cli::Json::parse(cli({"-j", "lookup", "2001:db8::7"}).out);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["dst"], "2001:db8::/32");
  EXPECT_EQ(j[0]["address"], "2001:db8::7");
}

TEST_F(CliCommands, FlowPathOverEqualPaths) {
  // The loopback's two best paths: each flow takes one of them, always the same one.
  CliRun a = cli({"path", "2001:db8:ffff::1", "2001:db8::10", "--flow", "1", "2"});
  EXPECT_EQ(a.status, 0) << a.err;
  // The compared text stops at "fe80::" because either gateway may follow; the next check settles
  // which.
  EXPECT_EQ(
      a.out.rfind(
          "2001:db8:ffff::1 from 2001:db8::10 flow 1 2 route 2001:db8:ffff::1/128 via fe80::", 0),
      0u)
      << a.out;
  // Gateway and device are matched as a pair, so one path's gateway with the other's device would
  // fail.
  EXPECT_TRUE(a.out.find("via fe80::2 dev 3") != std::string::npos ||
              a.out.find("via fe80::3 dev 4") != std::string::npos)
      << a.out;
  // The repeat runs in a new process, so the choice has to follow from the addresses and flow
  // numbers rather than from anything a process remembers.
  EXPECT_EQ(cli({"path", "2001:db8:ffff::1", "2001:db8::10", "--flow", "1", "2"}).out, a.out);
  EXPECT_EQ(cli({"path", "3fff::1", "2001:db8::10"}).status, 1);
}

TEST_F(CliCommands, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"lookup"}, 2},
      {{"lookup", "not-an-address"}, 2},
      {{"show", "route", "2001:db8::1/64"}, 2},  // host bits set
      {{"path", "2001:db8::1", "2001:db8::2", "--flow", "1"}, 2},
      {{"show", "route", "--table", "1", "--vrf", "blue"}, 2},
      {{"--help"}, 0},
      {{"show", "route", "--help"}, 0},
      {{"load", "--help"}, 0},
  };
  for (const Case& c : cases) {
    CliRun r = cli(c.args);
    const std::string shown = joined(c.args);
    // Both output streams go into the failure message, since the statuses alone would not tell why
    // a command was refused.
    EXPECT_EQ(r.status, c.status) << shown << r.out << r.err;
  }
  EXPECT_NE(cli({"load", "--help"}).out.find("recursive ADDRESS"), std::string::npos);
}

TEST_F(CliCommands, NoServerIsAnErrorNotAHang) {
  // The RIB and its gate stay in place and just the listener goes away, so the failure comes from
  // the check for a server, not from missing data.
  mts_close(listener_);
  // Without this reset, TearDown would close the same handle a second time.
  listener_ = MTS_NO_HANDLE;
  CliRun r = cli({"show", "tables"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("is morvad running?"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace morva::testing
