#include "support/runtime_sandbox.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "platform/sys/settings.h"

namespace morva::test {

RuntimeSandbox::RuntimeSandbox(uint32_t vdc) : vdc_(vdc) {
  char pattern[] = "/tmp/morva-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  base_ = pattern;
  platform::set_runtime_base(base_);
  platform::set_vdc_number(vdc);
}

RuntimeSandbox::~RuntimeSandbox() {
  std::error_code ignored;
  std::filesystem::remove_all(base_, ignored);
}

}  // namespace morva::test
