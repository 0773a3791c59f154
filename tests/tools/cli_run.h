// What a run of the morva program left behind, for the tests that start it as a child process.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace morva::testing {

struct CliRun {
  int status = -1;
  std::string out, err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace morva::testing
