// morva against a real morvad: a route file with bad lines loads its good lines and names each
// bad one by its line number; the demo runs to its end and leaves nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <morva/layout.h>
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

#include "cli/json_out.h"
#include "support/morvad_child.h"
#include "support/runtime_sandbox.h"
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
    if (!dir_.empty()) test::remove_derived_segment_base(dir_ + "/run");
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

// Every exit code the program documents, for the cases that used to get them wrong.
TEST_F(CliWithServer, ExitCodesAndMessagesAsDocumented) {
  ASSERT_TRUE(server_.start(vdc_, dir_ + "/run"));
  std::ofstream(dir_ + "/long.txt") << std::string(5000, 'x');
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // exact, or null
    const char* err;  // a part of it, or null
  } cases[] = {
      {{"--version"}, 0, "morva " MORVA_VERSION_TEXT "\n", nullptr},
      {{"bogus"}, 2, "", "unknown command \"bogus\""},
      {{"show", "bogus"}, 2, "", "unknown command \"bogus\""},
      {{"show", "route", "--table", "zz"}, 2, "", "\"zz\" is not a table id"},
      {{"show", "route", "--table", "77"}, 1, "", "no table 0x0000004d"},
      {{"converged", "lab", "nosuch"}, 2, "", nullptr},
      {{"show", "route", "sideways", "2001:db8::/32"}, 2, "", "is not exact, root or match"},
      {{"-j", "lookup", "3fff::1"}, 1, "[]\n", "no route to 3fff::1"},
      {{"-j", "show", "route", "2001:db8::/32"}, 1, "[]\n", "no route 2001:db8::/32"},
      {{"load", "--client", "lab", dir_}, 2, "", "Is a directory"},
      {{"load", "--client", "lab", dir_ + "/long.txt"}, 2, nullptr,
       "long.txt:1: line longer than 4096 bytes"},
      {{"delete", "--client", "nobody", "2001:db8::/32"}, 1, "", "no client \"nobody\""},
      {{"flush", "--client", "nobody"}, 1, "", "no client \"nobody\""},
      {{"deregister", "nobody"}, 1, "", "no client \"nobody\""},
      {{"delete", "--client", "lab"}, 2, "", "needs a PREFIX or --file"},
      {{"show", "counters", "--client", "nobody"}, 1, "", "no client \"nobody\""},
  };
  for (const Case& c : cases) {
    CliRun r = cli(c.args);
    const std::string shown = joined(c.args);
    expect_result(r, c.status, c.out, shown);
    if (c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << shown << r.err;
    }
  }
  // Asking about a client that is not there does not make one.
  EXPECT_EQ(cli({"show", "clients"}).out.find("nobody"), std::string::npos);

  // The environment's VDC is checked like --vdc, and a mistyped base is not created.
  CliRun bad_env = run_cli(dir_, {"show", "tables"}, {"MORVA_VDC=46x", "MORVA_RUNDIR=" + dir_});
  EXPECT_EQ(bad_env.status, 2);
  EXPECT_NE(bad_env.err.find("MORVA_VDC=\"46x\" is not a VDC number"), std::string::npos)
      << bad_env.err;
  CliRun typo = run_cli(dir_, {"--vdc", std::to_string(vdc_), "--rundir", dir_ + "/typo", "show",
                               "tables"});
  EXPECT_EQ(typo.status, 2);
  EXPECT_NE(typo.err.find("has no runtime directory under " + dir_ + "/typo"), std::string::npos)
      << typo.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/typo"));

  // The server's own command line: usage errors are 2, whatever the parser's own codes.
  for (const auto& [args, status] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{"--bogus"}, 2}, {{"--config", dir_ + "/missing"}, 2}, {{"--version"}, 0}}) {
    pid_t pid = test::spawn_program(test::morvad_path(), args);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(test::wait_exit(pid), status) << args[0];
  }
}

// A load whose server goes away mid-way reports it and fails, instead of counting routes sent
// into a closed connection.
TEST_F(CliWithServer, LoadReportsAServerThatWentAway) {
  ASSERT_TRUE(server_.start(vdc_, dir_ + "/run"));
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string command = std::string("exec ") + MORVA_CLI_PATH + " --vdc " + std::to_string(vdc_) +
                        " --rundir " + dir_ + "/run load -q --client lab - < " + fifo + " > " +
                        dir_ + "/load.out 2> " + dir_ + "/load.err";
  pid_t loader = test::spawn_program("/bin/sh", {"-c", command});
  ASSERT_GT(loader, 0);
  FILE* feed = std::fopen(fifo.c_str(), "w");
  ASSERT_NE(feed, nullptr);
  auto write_routes = [&](int from, int to) {
    for (int i = from; i < to; ++i) std::fprintf(feed, "2001:db8:%x:%x::/64 via fe80::1 dev 2\n",
                                                  i / 65536, i % 65536);
    std::fflush(feed);
  };
  // More than one batch: the first goes out and is applied, the rest waits in the loader until
  // the end of its input, which comes after the server has gone.
  write_routes(0, 30000);
  // What went out before the server stopped: the first batch, four chunks of records.
  const std::string sent = std::to_string(4 * MORVA_ADD_ROUTE_CHUNK);
  EXPECT_NE(until({"show", "tables"}, sent).out.find(sent), std::string::npos);
  EXPECT_EQ(server_.stop(SIGTERM), 0);
  std::fclose(feed);
  EXPECT_EQ(test::wait_exit(loader), 2);
  const std::string err = slurp(dir_ + "/load.err");
  EXPECT_NE(err.find("sending routes failed: the RIB server closed the connection"),
            std::string::npos)
      << err;
  EXPECT_NE(slurp(dir_ + "/load.out").find("sent " + sent + " routes"), std::string::npos);
}

// Routes the server has no room for are refused to their client, counted per reason where the
// client can read them, reported by load (which then fails) and summed up in the server's log.
TEST_F(CliWithServer, RoutesTheServerCannotStoreAreReportedNotLost) {
  const std::string log = dir_ + "/morvad.err";
  // The server's log goes to its standard error when no system log listens.
  setenv("MORVA_JOURNAL_SOCKET", (dir_ + "/no-journal").c_str(), 1);
  setenv("MORVA_SYSLOG_SOCKET", (dir_ + "/no-syslog").c_str(), 1);
  int saved = dup(2);
  int file = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, 2);
  const bool started = server_.start(vdc_, dir_ + "/run", {"--shm-window", "2M"});
  dup2(saved, 2);
  close(saved);
  close(file);
  unsetenv("MORVA_JOURNAL_SOCKET");
  unsetenv("MORVA_SYSLOG_SOCKET");
  ASSERT_TRUE(started);
  {
    std::ofstream routes(dir_ + "/routes.txt");
    for (int i = 0; i < 20000; ++i)
      routes << "2001:db8:" << std::hex << i << "::/48 via fe80::1 dev 2\n";
  }
  CliRun load = cli({"-j", "load", "--client", "lab", dir_ + "/routes.txt"});
  EXPECT_EQ(load.status, 2) << load.out << load.err;
  const cli::Json report = cli::Json::parse(load.out);
  const uint64_t refused = report[0]["refused"];
  EXPECT_GT(refused, 0u) << load.out;
  EXPECT_LT(refused, 20000u) << load.out;
  EXPECT_EQ(report[0]["refused_by"]["no room in the RIB"], refused);
  EXPECT_EQ(report[0]["complete"], true);
  EXPECT_EQ(report[0]["ok"], false);

  // What the client can read back, and what the RIB holds, agree with the report.
  const cli::Json counters =
      cli::Json::parse(cli({"-j", "show", "counters", "--client", "lab"}).out);
  EXPECT_EQ(counters[0]["clients"][0]["refused"], refused);
  EXPECT_EQ(counters[0]["clients"][0]["refused_by"]["no room in the RIB"], refused);
  EXPECT_EQ(counters[0]["clients"][0]["routes"], 20000u - refused);
  EXPECT_EQ(counters[0]["clients"][0]["last_refused"], "no room in the RIB");
  const cli::Json tables = cli::Json::parse(cli({"-j", "show", "tables"}).out);
  EXPECT_EQ(tables[0]["routes"], 20000u - refused);
  const cli::Json server = cli::Json::parse(cli({"-j", "show", "counters"}).out)[0]["server"];
  EXPECT_EQ(server["records_refused"], refused);
  EXPECT_EQ(server["segments"]["main"]["capacity"], 2u << 20);

  EXPECT_EQ(server_.stop(SIGTERM), 0);
  // One summary line for each batch that lost routes, none for each route.
  const std::string logged = slurp(log);
  EXPECT_NE(logged.find("route additions from client \"lab\": "), std::string::npos) << logged;
  EXPECT_NE(logged.find(" no room in the RIB"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Out of shared memory for a route"), std::string::npos) << logged;
}

// Routes taken out as a client would: one prefix, the paths of a file, a table, everything,
// and the client itself.  What `show route` prints goes back in through load and delete.
TEST_F(CliWithServer, DeleteFlushDeregisterAndRouteFilesRoundTrip) {
  ASSERT_TRUE(server_.start(vdc_, dir_ + "/run"));
  std::ofstream(dir_ + "/routes.txt") << "default via fe80::1 dev 2\n"
                                         "2001:db8:ffff::1/128 via fe80::1 dev 2 metric 10\n"
                                         "2001:db8:ffff::1/128 via fe80::2 dev lo metric 10\n"
                                         "2001:db8::/32 blackhole\n"
                                         "2a00::/29 recursive 2001:db8:ffff::1 distance 20 tag 7\n"
                                         "2a00:1::/32 via fe80::3 dev 3 type 4 table 0x80000001\n";
  ASSERT_EQ(cli({"load", "--client", "lab", dir_ + "/routes.txt"}).status, 0);
  const std::string shown = until({"show", "route"}, "2a00:1::/32").out;
  EXPECT_EQ(shown,
            "default via fe80::1 dev 2 owner lab distance 1 metric 0 flags direct best\n"
            "2001:db8::/32 blackhole owner lab distance 1 metric 0 type discard flags direct "
            "best\n"
            "2001:db8:ffff::1/128\n"
            "\tnexthop via fe80::1 dev 2 owner lab distance 1 metric 10 flags direct best\n"
            "\tnexthop via fe80::2 dev 1 owner lab distance 1 metric 10 flags direct best\n"
            "2a00::/29 recursive 2001:db8:ffff::1 via fe80::1 dev 2 owner lab distance 20 "
            "metric 0 tag 7 best\n"
            "2a00:1::/32 via fe80::3 dev 3 owner lab distance 1 metric 0 type rip flags direct "
            "best\n");
  std::ofstream(dir_ + "/shown.txt") << shown;

  // One prefix, then one that the client does not have.
  CliRun del = cli({"delete", "--client", "lab", "default"});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(cli({"show", "route", "default"}).status, 1);
  EXPECT_EQ(cli({"delete", "--client", "lab", "default"}).status, 1);

  // The paths a file names: all that show route printed.
  CliRun del_file = cli({"-j", "delete", "--client", "lab", "--file", dir_ + "/shown.txt"});
  EXPECT_EQ(del_file.status, 0) << del_file.err;
  EXPECT_EQ(cli::Json::parse(del_file.out)[0]["deletions"], 6);
  EXPECT_EQ(until({"show", "route"}, "").out, "");

  // What show route printed loads back whole.
  CliRun reload = cli({"load", "--client", "lab", dir_ + "/shown.txt"});
  EXPECT_EQ(reload.status, 0) << reload.err;
  EXPECT_EQ(until({"show", "route"}, "2a00:1::/32").out, shown);

  // A table, then everything, then the client.
  CliRun flush_table = cli({"flush", "--client", "lab", "--table", "0x80000001"});
  EXPECT_EQ(flush_table.status, 0) << flush_table.err;
  EXPECT_EQ(cli({"show", "route"}).out, "");
  ASSERT_EQ(cli({"load", "--client", "lab", dir_ + "/shown.txt"}).status, 0);
  CliRun flush_all = cli({"flush", "--client", "lab"});
  EXPECT_EQ(flush_all.status, 0) << flush_all.err;
  EXPECT_EQ(flush_all.out, "client lab: flushed from every table, 0 routes left\n");
  EXPECT_EQ(cli({"show", "route"}).out, "");
  ASSERT_EQ(cli({"load", "--client", "lab", dir_ + "/shown.txt"}).status, 0);
  CliRun dereg = cli({"deregister", "lab"});
  EXPECT_EQ(dereg.status, 0) << dereg.err;
  EXPECT_EQ(cli({"show", "clients"}).out.find("lab "), std::string::npos);
  EXPECT_EQ(cli({"show", "route"}).out, "");
}

TEST_F(CliWithServer, ShowRouteSelectsAsIpRouteDoes) {
  ASSERT_TRUE(server_.start(vdc_, dir_ + "/run"));
  std::ofstream(dir_ + "/a.txt") << "default via fe80::1 dev 2\n"
                                    "2001:db8::/32 via fe80::1 dev 2\n"
                                    "2001:db8:1::/48 via fe80::1 dev 2\n"
                                    "2001:db8:1::/48 via fe80::2 dev 3 metric 5\n"
                                    "2001:db9::/32 via fe80::1 dev 2\n";
  std::ofstream(dir_ + "/b.txt") << "2001:db8:1:1::/64 via fe80::9 dev 9\n";
  ASSERT_EQ(cli({"load", "--client", "a", dir_ + "/a.txt"}).status, 0);
  ASSERT_EQ(cli({"load", "--client", "b", dir_ + "/b.txt"}).status, 0);
  until({"show", "route"}, "2001:db8:1:1::/64");
  auto dsts = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all{"-j", "show", "route"};
    all.insert(all.end(), args.begin(), args.end());
    std::string out;
    for (const cli::Json& r : cli::Json::parse(cli(all).out)) out += r["dst"].get<std::string>() + " ";
    return out;
  };
  EXPECT_EQ(dsts({"root", "2001:db8::/32"}), "2001:db8::/32 2001:db8:1::/48 2001:db8:1:1::/64 ");
  EXPECT_EQ(dsts({"root", "2001:db8:1::/48", "--client", "b"}), "2001:db8:1:1::/64 ");
  EXPECT_EQ(dsts({"match", "2001:db8:1:1::/64"}),
            "default 2001:db8::/32 2001:db8:1::/48 2001:db8:1:1::/64 ");
  EXPECT_EQ(dsts({"exact", "2001:db8:1::/48"}), "2001:db8:1::/48 ");
  EXPECT_EQ(dsts({"--client", "b"}), "2001:db8:1:1::/64 ");
  // --best: the worse of the two paths is not shown.
  const cli::Json best = cli::Json::parse(cli({"-j", "show", "route", "--best", "2001:db8:1::/48"}).out);
  ASSERT_EQ(best.size(), 1u);
  EXPECT_EQ(best[0]["gateway"], "fe80::1");
  EXPECT_FALSE(best[0].contains("nexthops"));
}

// One line per change, as it happens: routes with their best paths, clients coming and going,
// convergence; and the same as JSON objects, one a line.
TEST_F(CliWithServer, MonitorPrintsEachChange) {
  ASSERT_TRUE(server_.start(vdc_, dir_ + "/run"));
  const std::string base = std::string(MORVA_CLI_PATH) + " --vdc " + std::to_string(vdc_) +
                           " --rundir " + dir_ + "/run";
  pid_t text = test::spawn_program(
      "/bin/sh", {"-c", "exec " + base + " monitor --name mon-text > " + dir_ + "/mon.txt"});
  pid_t json = test::spawn_program(
      "/bin/sh", {"-c", "exec " + base + " -j monitor --name mon-json > " + dir_ + "/mon.json"});
  ASSERT_GT(text, 0);
  ASSERT_GT(json, 0);
  // Subscribed, as each one's request count says: a change before that would go unseen.
  for (const char* name : {"mon-json", "mon-text"}) {
    EXPECT_NE(until({"-j", "show", "counters", "--client", name}, "\"notify\":1").out.find(
                  "\"notify\":1"),
              std::string::npos)
        << name;
  }
  std::ofstream(dir_ + "/r.txt") << "2001:db8::/32 via fe80::1 dev 2\n";
  ASSERT_EQ(cli({"load", "--client", "lab", "--converged", dir_ + "/r.txt"}).status, 0);
  std::ofstream(dir_ + "/r2.txt") << "2001:db8::/32 via fe80::2 dev 3\n";
  ASSERT_EQ(cli({"load", "--client", "lab", dir_ + "/r2.txt"}).status, 0);
  ASSERT_EQ(cli({"deregister", "lab"}).status, 0);
  // Both monitors have seen the last change; an interrupt ends them, each with its client.
  for (int i = 0; i < 500; ++i) {
    if (slurp(dir_ + "/mon.txt").find("client lab left") != std::string::npos &&
        slurp(dir_ + "/mon.json").find("\"left\"") != std::string::npos)
      break;
    usleep(10000);
  }
  // One after the other: each would print the other's leaving.
  kill(text, SIGINT);
  EXPECT_EQ(test::wait_exit(text), 0);
  kill(json, SIGINT);
  EXPECT_EQ(test::wait_exit(json), 0);
  EXPECT_EQ(until({"show", "clients"}, "").out.find("mon-"), std::string::npos);

  // Each monitor may or may not see the other register first; from the first load on, every
  // change is there in order.
  const std::string lines = slurp(dir_ + "/mon.txt");
  const size_t lab = lines.find("client lab registered\n");
  ASSERT_NE(lab, std::string::npos) << lines;
  EXPECT_EQ(lines.substr(lab),
            "client lab registered\n"
            "added 2001:db8::/32 via fe80::1 dev 2 owner lab distance 1 metric 0 flags direct "
            "best\n"
            "client lab converged in table 0x80000001\n"
            "client lab converged in every table\n"
            "client lab registered\n"
            "changed 2001:db8::/32\n"
            "\tnexthop via fe80::1 dev 2 owner lab distance 1 metric 0 flags direct best\n"
            "\tnexthop via fe80::2 dev 3 owner lab distance 1 metric 0 flags direct best\n"
            "client lab registered\n"
            "removed 2001:db8::/32\n"
            "client lab left\n");
  std::vector<cli::Json> events;
  std::istringstream in(slurp(dir_ + "/mon.json"));
  for (std::string line; std::getline(in, line);) events.push_back(cli::Json::parse(line));
  auto find = [&](const char* event, const char* change) {
    for (const cli::Json& e : events)
      if (e["event"] == event && e["change"] == change) return e;
    return cli::Json();
  };
  const cli::Json added = find("route", "added");
  EXPECT_EQ(added["dst"], "2001:db8::/32");
  EXPECT_EQ(added["gateway"], "fe80::1");
  EXPECT_EQ(added["table"], "0x80000001");
  EXPECT_EQ(find("route", "changed")["nexthops"].size(), 2u);
  EXPECT_EQ(find("route", "removed")["dst"], "2001:db8::/32");
  EXPECT_EQ(find("client", "converged")["table"], "0x80000001");
  EXPECT_EQ(find("client", "left")["name"], "lab");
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
