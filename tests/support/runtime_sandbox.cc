/*
 * Gives one test process a private directory made by mkdtemp and points the process-wide platform
 * settings at it; destruction removes the segment directory first, then the base.
 */
#include "support/runtime_sandbox.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "platform/shm/segment_settings.h"
#include "platform/sys/settings.h"

namespace morva::test {

RuntimeSandbox::RuntimeSandbox(uint32_t vdc) : vdc_(vdc) {
  char pattern[] = "/tmp/morva-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  base_ = pattern;
  platform::set_runtime_base(base_);
  platform::set_vdc_number(vdc);
}

void remove_derived_segment_base() {
  const std::string segments = platform::segment_base();
  std::error_code ignored;
  // A segment base elsewhere is left alone: rfind from position 0 matches just at the start of the
  // path.
  if (segments.rfind("/dev/shm/morva.", 0) == 0) std::filesystem::remove_all(segments, ignored);
}

void remove_derived_segment_base(const std::string& runtime_base) {
  std::error_code ignored;
  std::filesystem::remove_all(platform::derived_segment_base(runtime_base), ignored);
}

RuntimeSandbox::~RuntimeSandbox() {
  std::error_code ignored;
  remove_derived_segment_base();
  std::filesystem::remove_all(base_, ignored);
}

}  // namespace morva::test
