// Whether a benchmark program was asked only to list its benchmarks, so that it skips the
// measurements it runs outside Google Benchmark's own (summaries, scaling rounds).  Reads the
// arguments before benchmark::Initialize consumes them.
#pragma once

#include <cstring>

namespace morva::bench {

inline bool listing_only(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--benchmark_list_tests") == 0 ||
        std::strcmp(arg, "--benchmark_list_tests=true") == 0 ||
        std::strcmp(arg, "--benchmark_list_tests=1") == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace morva::bench
