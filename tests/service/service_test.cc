// morvad as a service: where its log lines go when no terminal watches (the journal, the syslog
// socket, else standard error; never nowhere), how it tells systemd it is ready, and a hang-up
// that stops it as cleanly as SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/morvad_child.h"
#include "support/vdc_claim.h"

extern char** environ;

namespace {

// A datagram socket bound at a path, as the journal's and syslog's are.
class DatagramListener {
 public:
  explicit DatagramListener(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::strncpy(at.sun_path, path.c_str(), sizeof at.sun_path - 1);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~DatagramListener() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }

  // The next datagram within `ms`, or empty.
  std::string next(int ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }
  // Every datagram that has arrived, joined.
  std::string drain() {
    std::string all;
    for (std::string d = next(0); !d.empty(); d = next(0)) all += d + "\n--\n";
    return all;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class MorvadServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/morvad-service-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    base_ = dir;
    rundir_ = base_ + "/run";
    vdc_ = morva::test::claim_vdc();
    ASSERT_NE(vdc_, 0u);
  }
  void TearDown() override {
    sem_unlink(morva::test::gate_name(vdc_).c_str());
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }

  // Runs morvad to its end with `env` added to the environment, standard input from /dev/null
  // and standard error (never a terminal here) into a file; its exit status.
  int run_morvad(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> strings = {morva::test::morvad_path()};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "MORVA_JOURNAL_SOCKET=", 21) != 0 &&
          std::strncmp(*e, "MORVA_SYSLOG_SOCKET=", 20) != 0) {
        env_strings.push_back(*e);
      }
    }
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? morva::test::wait_exit(pid) : -1;
  }

  std::string stderr_path() const { return base_ + "/stderr"; }
  std::string stderr_text() const {
    std::ifstream in(stderr_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  bool nothing_left() const {
    return !morva::test::gate_exists(vdc_) &&
           !std::filesystem::exists(rundir_ + "/vdc-" + std::to_string(vdc_));
  }

  std::string base_, rundir_;
  uint32_t vdc_ = 0;
};

// A runtime directory that cannot be made (below a file) fails the start-up with a logged reason.
TEST_F(MorvadServiceTest, AStartUpFailureIsLoggedWhereverALogIsReachableAndNeverLost) {
  struct Case {
    const char* name;
    bool journal;
    bool syslog;
  };
  // Nothing first: standard error then shows the reason, which the logs must carry the same.
  const Case cases[] = {{"nothing", false, false}, {"journal", true, true}, {"syslog", false, true}};
  std::string reason;
  char severity = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatagramListener journal(base_ + "/journal"), syslog(base_ + "/syslog");
    ASSERT_TRUE(journal.ok() && syslog.ok());
    // An unset socket is one nobody listens at, as on a host without that log.
    std::vector<std::string> env = {
        "MORVA_JOURNAL_SOCKET=" + base_ + (c.journal ? "/journal" : "/no-journal"),
        "MORVA_SYSLOG_SOCKET=" + base_ + (c.syslog ? "/syslog" : "/no-syslog")};
    ASSERT_EQ(run_morvad({"--vdc", std::to_string(vdc_), "--rundir", "/dev/null/run"}, env), 1);
    const std::string in_journal = journal.drain(), in_syslog = syslog.drain(),
                      on_stderr = stderr_text();
    EXPECT_NE(on_stderr.find("morvad: start-up failed"), std::string::npos) << on_stderr;
    if (!c.journal && !c.syslog) {
      // Standard error, which is no terminal, has the reason because no log took it.
      std::istringstream lines(on_stderr);
      for (std::string line; reason.empty() && std::getline(lines, line);) {
        if (line.rfind("<<%MORVAD-", 0) == 0) reason = line;
      }
      ASSERT_FALSE(reason.empty()) << on_stderr;
      severity = reason[10];
      // A failed start-up is an error or worse, wherever it is logged.
      ASSERT_TRUE(severity >= '0' && severity <= '3') << reason;
      continue;
    }
    EXPECT_EQ(on_stderr.find(reason), std::string::npos) << "also on standard error: " << on_stderr;
    if (c.journal) {
      // Native protocol: fields as lines, the message length-prefixed.
      EXPECT_NE(in_journal.find(std::string("PRIORITY=") + severity + "\n"), std::string::npos)
          << in_journal;
      EXPECT_NE(in_journal.find("SYSLOG_IDENTIFIER=morvad\n"), std::string::npos) << in_journal;
      std::string length(8, '\0');
      length[0] = char(reason.size() & 0xff);
      length[1] = char(reason.size() >> 8);
      EXPECT_NE(in_journal.find("MESSAGE\n" + length + reason + "\n"), std::string::npos)
          << in_journal;
      EXPECT_EQ(in_syslog, "");
    } else {
      EXPECT_EQ(in_journal, "");
      // syslog(3)'s form: user facility (8) with the severity, the program and its pid.
      EXPECT_EQ(in_syslog.rfind("<" + std::to_string(8 + (severity - '0')) + ">", 0), 0u)
          << in_syslog;
      EXPECT_NE(in_syslog.find(" morvad["), std::string::npos) << in_syslog;
      EXPECT_NE(in_syslog.find("]: " + reason), std::string::npos) << in_syslog;
    }
  }
}

TEST_F(MorvadServiceTest, AHangUpStopsItCleanly) {
  morva::test::MorvadChild server;
  ASSERT_TRUE(server.start(vdc_, rundir_)) << "the gate never opened";
  EXPECT_EQ(server.stop(SIGHUP), 0);
  EXPECT_TRUE(nothing_left());
}

TEST_F(MorvadServiceTest, TellsTheServiceManagerWhenReadyAndWhenStopping) {
#if !defined(MORVA_HAVE_SYSTEMD)
  GTEST_SKIP() << "morvad was built without libsystemd: its unit is of Type=simple";
#else
  DatagramListener manager(base_ + "/notify");
  ASSERT_TRUE(manager.ok());
  setenv("NOTIFY_SOCKET", (base_ + "/notify").c_str(), 1);
  morva::test::MorvadChild server;
  const bool started = server.start(vdc_, rundir_);
  unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(started) << "the gate never opened";
  // Readiness comes once the gate is open, which start() has already seen.
  EXPECT_EQ(manager.next(), "READY=1");
  EXPECT_EQ(server.stop(SIGTERM), 0);
  EXPECT_EQ(manager.next(), "STOPPING=1");
  EXPECT_TRUE(nothing_left());
#endif
}

}  // namespace
