// What a run of the morva program left behind, for the tests that start it as a child process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace morva::testing {

struct CliRun {
  int status = -1;
  std::string out, err;
};

// The arguments as a test's message shows them.
inline std::string joined(const std::vector<std::string>& args) {
  std::string shown;
  for (const std::string& a : args) shown += a + " ";
  return shown;
}

// A case's exit status and, when one is given, its exact standard output.
inline void expect_result(const CliRun& r, int status, const char* out, const std::string& shown) {
  EXPECT_EQ(r.status, status) << shown << r.err;
  if (out) {
    EXPECT_EQ(r.out, out) << shown;
  }
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the morva program with the arguments, extra environment entries ("NAME=value") and, if
// named, a file as its standard input; its output goes to files in dir and comes back in the run.
inline CliRun run_cli(const std::string& dir, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}, const std::string& input = {}) {
  CliRun r;
  std::string out = dir + "/cli.out", err = dir + "/cli.err";
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    if (!input.empty()) dup2(open(input.c_str(), O_RDONLY), 0);
    for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> argv{const_cast<char*>(MORVA_CLI_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(MORVA_CLI_PATH, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

}  // namespace morva::testing
