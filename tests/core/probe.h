// What the core tests read back from the platform: log lines, debug traces, the reader lock's
// counts, and the switch for this library's traces.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/logging.h"
#include "platform/log/syslog.h"
#include "platform/testing/platform_test.h"

namespace morva::testing {

inline bool log_contains(const std::string& needle) {
  for (const auto& line : platform_test::log_lines()) {
    if (line.kind == 'M' && line.text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The debug traces since the last clear, without the prefix the platform puts before each.  A
// trace of an empty text, written here, shows what that prefix is.
inline std::vector<std::string> debug_lines() {
  std::vector<std::string> texts;
  for (const auto& line : platform_test::log_lines()) {
    if (line.kind == 'D') texts.push_back(line.text);
  }
  morva_trace("%s", "");
  const auto after = platform_test::log_lines();
  if (after.empty() || after.back().kind != 'D') return texts;
  const std::string prefix = after.back().text;
  for (std::string& text : texts) {
    if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
  }
  return texts;
}

// The reader side of the lock as the platform counted it: acquisitions, releases and holding
// tests, refused calls included.
struct LockCounts {
  uint64_t acquires;
  uint64_t releases;
  uint64_t have;
  bool operator==(const LockCounts&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LockCounts& c) {
  return out << "{acquires " << c.acquires << ", releases " << c.releases << ", have " << c.have
             << "}";
}

inline LockCounts lock_counts() {
  const platform_test::lock_stats s = platform_test::lock_counts();
  return LockCounts{s.read_acquires, s.read_releases, s.have_calls};
}

inline void reset_platform() {
  platform_test::reset();
}

inline void trace_on(bool on) {
  constexpr int kLibrary = 12, kFlag = 1;
  if (on) {
    sdwrap_library_dbg_enable(kLibrary, kFlag, "/dev/pts/test");
  } else {
    sdwrap_library_dbg_disable(kLibrary, kFlag, "/dev/pts/test");
  }
}

}  // namespace morva::testing
