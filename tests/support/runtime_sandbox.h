// A private VDC number and runtime directory for one test process, removed again at the end, so
// tests that make sockets or files can run in parallel without meeting each other.
#pragma once

#include <cstdint>
#include <string>

namespace morva::test {

// Removes the segment directory of this process's runtime base when it is one of its own under
// /dev/shm (a runtime base on disk): a server killed by a test leaves its segments there.
void remove_derived_segment_base();
// The same for a server started with --rundir RUNTIME_BASE.
void remove_derived_segment_base(const std::string& runtime_base);

class RuntimeSandbox {
 public:
  // Points the platform settings of this process at a fresh directory and the given VDC.
  explicit RuntimeSandbox(uint32_t vdc);
  ~RuntimeSandbox();
  RuntimeSandbox(const RuntimeSandbox&) = delete;
  RuntimeSandbox& operator=(const RuntimeSandbox&) = delete;

  const std::string& base() const { return base_; }
  uint32_t vdc() const { return vdc_; }

 private:
  std::string base_;
  uint32_t vdc_;
};

}  // namespace morva::test
