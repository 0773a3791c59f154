// morva against a real morvad: a route file with bad lines loads its good lines and names each
// bad one by its line number; the demo runs to its end and leaves nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/morvad_child.h"
#include "support/vdc_claim.h"
#include "tools/cli_run.h"

namespace morva::testing {
namespace {

class CliWithServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::morvad_path().empty()) GTEST_SKIP() << "this build has no morvad";
    char templ[] = "/tmp/morva-cli-test.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    vdc_ = test::claim_vdc();
    ASSERT_NE(vdc_, 0u);
  }
  void TearDown() override {
    if (server_.running()) {
      EXPECT_EQ(server_.stop(SIGTERM), 0);
    }
    if (vdc_) sem_unlink(test::gate_name(vdc_).c_str());
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  std::vector<std::string> where() const {
    return {"--vdc", std::to_string(vdc_), "--rundir", dir_ + "/run"};
  }
  CliRun cli(std::vector<std::string> args, const std::string& input = {}) {
    std::vector<std::string> all = where();
    all.insert(all.end(), args.begin(), args.end());
    return run_cli(dir_, all, {}, input);
  }
  // Repeats the command until its output holds `what` (the server applies in its own time).
  CliRun until(const std::vector<std::string>& args, const std::string& what) {
    CliRun r;
    for (int i = 0; i < 300; ++i) {
      r = cli(args);
      if (r.out.find(what) != std::string::npos) break;
      usleep(10000);
    }
    return r;
  }

  std::string dir_;
  uint32_t vdc_ = 0;
  test::MorvadChild server_;
};

TEST_F(CliWithServer, LoadReportsBadLinesAndLoadsTheRest) {
  ASSERT_TRUE(server_.start(vdc_, dir_ + "/run"));
  std::ofstream(dir_ + "/routes.txt") << "# a static client's routes\n"
                                         "2001:db8::/32 via fe80::1 dev 2\n"
                                         "2001:db8:1::/48 via fe80::1\n"  // 3: no dev is fine
                                         "2001:db8:2::/48 frobnicate 1\n"
                                         "\n"
                                         "2001:db8:3::1/64 via fe80::1 dev 2\n"
                                         "2001:db8:ffff::1/128 dev 4 metric 7 tag 9\n"
                                         "2a00::/29 recursive 2001:db8:ffff::1 distance 20\n"
                                         "2a00:8::/29 recursive fe80::1\n";
  CliRun load = cli({"load", "--client", "lab", "--type", "2", dir_ + "/routes.txt"});
  EXPECT_EQ(load.status, 2) << load.err;  // bad lines make it an error, after loading the rest
  std::string file = dir_ + "/routes.txt";
  EXPECT_EQ(load.err, file + ":4: unknown word \"frobnicate\"\n" + file +
                          ":6: bad prefix \"2001:db8:3::1/64\"\n" + file +
                          ":9: a recursive next hop cannot be link-local\n");
  EXPECT_NE(load.out.find("client lab: sent 4 routes from " + file), std::string::npos) << load.out;
  EXPECT_NE(load.out.find(", 3 bad lines, 0 refused by the server\n"), std::string::npos)
      << load.out;

  // The server applies in its own time; the four routes show once it has.
  CliRun shown;
  for (int i = 0; i < 200; ++i) {
    shown = cli({"show", "route", "--client", "lab"});
    if (std::count(shown.out.begin(), shown.out.end(), '\n') >= 4) break;
    usleep(10000);
  }
  EXPECT_EQ(shown.out,
            "2001:db8::/32 via fe80::1 dev 2 owner lab distance 1 metric 0 flags direct best\n"
            "2001:db8:1::/48 via fe80::1 dev 0 owner lab distance 1 metric 0 flags direct best\n"
            "2001:db8:ffff::1/128 dev 4 owner lab distance 1 metric 7 tag 9 flags attached,direct "
            "best\n"
            "2a00::/29 recursive 2001:db8:ffff::1 via 2001:db8:ffff::1 dev 4 owner lab distance 20 "
            "metric 0 "
            "best\n");
  CliRun clients = cli({"show", "clients"});
  EXPECT_NE(clients.out.find("lab "), std::string::npos) << clients.out;

  // A second load under the same name from a new process takes the client over and adds to
  // its routes.
  std::ofstream(dir_ + "/more.txt") << "2001:db8:9::/48 via fe80::9 dev 9\n";
  CliRun more = cli({"-j", "load", "--client", "lab", "--converged", dir_ + "/more.txt"});
  EXPECT_EQ(more.status, 0) << more.err;
  EXPECT_NE(more.out.find("[{\"client\":\"lab\",\"file\":\"" + dir_ +
                          "/more.txt\",\"routes\":1,"
                          "\"bad_lines\":0,\"refused\":0,"),
            std::string::npos)
      << more.out;
  const std::string both = until({"show", "route", "--client", "lab"}, "2001:db8:9::/48").out;
  EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 5) << both;
  CliRun conv;
  for (int i = 0; i < 200; ++i) {
    conv = cli({"converged", "lab", "default"});
    if (conv.status == 0) break;
    usleep(10000);
  }
  EXPECT_EQ(conv.status, 0) << conv.out << conv.err;
}

TEST_F(CliWithServer, QuestionsOnALoadedTable) {
  ASSERT_TRUE(server_.start(vdc_, dir_ + "/run"));
  // Two IGP loopbacks and a BGP prefix over both, fed through standard input.
  std::ofstream(dir_ + "/routes.txt") << "2001:db8:ffff::1/128 via fe80::1 dev 2 metric 10\n"
                                         "2001:db8:ffff::2/128 via fe80::2 dev 3 metric 10\n"
                                         "2a00::/29 recursive 2001:db8:ffff::1 distance 20\n"
                                         "2a00::/29 recursive 2001:db8:ffff::2 distance 20\n";
  CliRun load = cli({"load", "--client", "lab", "-"}, dir_ + "/routes.txt");
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_NE(load.out.find("sent 4 routes from <stdin>"), std::string::npos) << load.out;

  CliRun route = until({"show", "route", "2a00::/29"}, "fe80::2 dev 3");
  EXPECT_EQ(
      route.out,
      "2a00::/29\n"
      "\tnexthop recursive 2001:db8:ffff::1 via fe80::1 dev 2 owner lab distance 20 metric 0 best\n"
      "\tnexthop recursive 2001:db8:ffff::2 via fe80::2 dev 3 owner lab distance 20 metric 0 "
      "best\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
  } cases[] = {
      {{"lookup", "2a00:1::1"}, 0, nullptr},
      {{"-j", "resolve", "2001:db8:ffff::2"},
       0,
       "[{\"address\":\"2001:db8:ffff::2\",\"gateway\":\"fe80::2\",\"dev\":3,"
       "\"table\":\"0x80000001\"}]\n"},
      {{"resolve", "2a00:1::1"}, 0, "2a00:1::1 via fe80::1 dev 2 table 0x80000001\n"},
      {{"-j", "show", "tables"},
       0,
       "[\n{\"table\":\"0x80000001\",\"vrf\":\"default\",\"name\":\"base\",\"state\":\"UP\","
       "\"routes\":3}\n]\n"},
      {{"lookup", "3fff::1"}, 1, ""},
      {{"converged", "lab", "default"}, 1, "lab has not converged in table 0x80000001\n"},
  };
  for (const Case& c : cases) {
    CliRun r = cli(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << r.err;
    if (c.out) {
      EXPECT_EQ(r.out, c.out) << c.args.back();
    }
  }
  EXPECT_EQ(cli({"lookup", "2a00:1::1"}).out, "2a00:1::1 matches 2a00::/29\n" + route.out);
  // A flow takes one of the two paths, and the same one every time.
  CliRun path = cli({"-j", "path", "2a00:1::1", "2001:db8::1", "--flow", "7", "9"});
  EXPECT_EQ(path.status, 0) << path.err;
  EXPECT_TRUE(path.out.find("\"gateway\":\"fe80::1\",\"dev\":2") != std::string::npos ||
              path.out.find("\"gateway\":\"fe80::2\",\"dev\":3") != std::string::npos)
      << path.out;
  EXPECT_EQ(cli({"-j", "path", "2a00:1::1", "2001:db8::1", "--flow", "7", "9"}).out, path.out);
}

TEST_F(CliWithServer, ProgressBarOnlyOnATerminal) {
  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) to make a terminal";
  ASSERT_TRUE(server_.start(vdc_, dir_ + "/run"));
  {
    std::ofstream routes(dir_ + "/routes.txt");
    for (int i = 0; i < 300; ++i)
      routes << "2001:db8:" << std::hex << i << "::/48 via fe80::1 dev 2\n";
  }
  std::string command = std::string(MORVA_CLI_PATH) + " --vdc " + std::to_string(vdc_) +
                        " --rundir " + dir_ + "/run load --client tty " + dir_ + "/routes.txt";
  std::string tty_out = dir_ + "/tty.out";
  pid_t pid = test::spawn_program("/usr/bin/script", {"-qec", command, tty_out});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(test::wait_exit(pid), 0);
  std::string on_tty = slurp(tty_out);
  EXPECT_NE(on_tty.find("] 100% 300 routes"), std::string::npos) << on_tty;
  EXPECT_NE(on_tty.find("[##############################]"), std::string::npos) << on_tty;
  // Without a terminal there is only the summary.
  CliRun plain = cli({"load", "--client", "plain", dir_ + "/routes.txt"});
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.out.rfind("client plain: sent 300 routes", 0), 0u) << plain.out;
}

TEST_F(CliWithServer, LoadGivesUpOnANameAnotherLiveProcessHolds) {
  ASSERT_TRUE(server_.start(vdc_, dir_ + "/run"));
  // The holder registers "busy" and then waits on its standard input, a pipe we keep open.
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string command = std::string("exec ") + MORVA_CLI_PATH + " --vdc " + std::to_string(vdc_) +
                        " --rundir " + dir_ + "/run load -q --client busy - < " + fifo;
  pid_t holder = test::spawn_program("/bin/sh", {"-c", command});
  ASSERT_GT(holder, 0);
  int feed = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(feed, 0);
  EXPECT_NE(until({"show", "clients"}, "busy ").out.find("busy "), std::string::npos);

  CliRun second = cli({"load", "--client", "busy", dir_ + "/fifo-unused"});
  EXPECT_EQ(second.status, 2);
  std::ofstream(dir_ + "/one.txt") << "2001:db8::/32 via fe80::1 dev 2\n";
  second = cli({"load", "--client", "busy", dir_ + "/one.txt"});
  EXPECT_EQ(second.status, 2);
  EXPECT_NE(second.err.find("is another running process registered under that name?"),
            std::string::npos)
      << second.err;

  close(feed);
  EXPECT_EQ(test::wait_exit(holder), 0);
}

TEST_F(CliWithServer, LoadOfAMissingFileOrWithoutServer) {
  CliRun none = cli({"load", "--client", "lab", dir_ + "/routes.txt"});
  EXPECT_EQ(none.status, 2);
  std::ofstream(dir_ + "/routes.txt") << "2001:db8::/32 via fe80::1 dev 2\n";
  CliRun no_server = cli({"load", "--client", "lab", dir_ + "/routes.txt"});
  EXPECT_EQ(no_server.status, 2);
  EXPECT_NE(no_server.err.find("is morvad running there?"), std::string::npos) << no_server.err;
}

TEST_F(CliWithServer, DemoRunsToItsEndAndLeavesNothingBehind) {
  CliRun demo = run_cli(dir_, {"demo", "--prefixes", "20000", "--server", test::morvad_path()},
                        {"TMPDIR=" + dir_});
  ASSERT_EQ(demo.status, 0) << demo.out << demo.err;
  for (const char* part :
       {"== Installing", "install rate: ", "== Tables", "== Clients", "== Lookups",
        "== Resolutions", "== Load-share path", "== Redistribution", "== Lookup rate",
        "morvad stopped cleanly; left behind: nothing", "demo finished in "}) {
    EXPECT_NE(demo.out.find(part), std::string::npos) << part << "\n" << demo.out;
  }
  EXPECT_NE(demo.out.find("all 20067 prefixes in the RIB"), std::string::npos) << demo.out;
  // The demo's server refuses the static client's routes to BGP and allows everything else.
  EXPECT_NE(demo.out.find("bgp may not redistribute ::/0\n"), std::string::npos) << demo.out;
  EXPECT_NE(demo.out.find("bgp may redistribute 2001:db8:ffff::1/128 from igp\n"),
            std::string::npos);
  // Independently of the demo's own check: its runtime directory and semaphore are gone.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(demo.out, m, std::regex("in VDC (\\d+), runtime directory (\\S+)")))
      << demo.out;
  EXPECT_FALSE(std::filesystem::exists(m[2].str()));
  char sem[64];
  std::snprintf(sem, sizeof sem, "/dev/shm/sem.morva-api-%03d", std::stoi(m[1].str()));
  EXPECT_FALSE(std::filesystem::exists(sem));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/") || std::filesystem::exists(dir_ + "/cli.out"));
}

}  // namespace
}  // namespace morva::testing
