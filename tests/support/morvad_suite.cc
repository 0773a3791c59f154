/*
 * Sets up and takes down the surroundings of one server, in the order prepare(), start(),
 * finish(). The child learns its VDC and directory from its command line, while the library in
 * this process takes them from the platform settings, so both must name the same pair.
 */
#include "support/morvad_suite.h"

#include <gtest/gtest.h>
#include <morva/morva.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/sys/settings.h"
#include "platform/testing/platform_test.h"
#include "platform/transport/mts.h"
#include "support/runtime_sandbox.h"
#include "support/vdc_claim.h"

namespace morva::test {

bool eventually(const std::function<bool()>& done, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The condition is tested before the clock, so it is tried at least once even with `seconds` at
  // 0.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

uint32_t open_rib_handle() {
  const mts_address rib{MTS_RIB_NODE, MTS_RIB_SAP};
  uint32_t h = MTS_NO_HANDLE;
  return mts_open(&rib, &h) == 0 ? h : MTS_NO_HANDLE;
}

void MorvadSuite::prepare(const char* dir_template) {
  platform_test::set_system_log(false);
  vdc_ = claim_vdc();
  ASSERT_NE(vdc_, 0u);
  // mkdtemp() writes the final name over the trailing X's, so it needs a writable copy of the
  // template.
  std::string dir = dir_template;
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  base_ = dir;
  platform::set_vdc_number(vdc_);
  platform::set_runtime_base(base_);
}

void MorvadSuite::start(const std::vector<std::string>& extra) {
  ASSERT_FALSE(morvad_path().empty()) << "this build has no morvad";
  ASSERT_TRUE(server_.start(vdc_, base_, extra)) << "morvad did not start or never opened its gate";
  ASSERT_EQ(morva_api_init(), 1);
}

void MorvadSuite::finish() {
  morva_api_close();
  // Nothing is running when start() failed or was never reached, and then there is no exit status
  // to check.
  if (server_.running()) {
    EXPECT_EQ(server_.stop(SIGTERM), 0) << "morvad did not stop cleanly";
  }
  std::error_code ignored;
  remove_derived_segment_base();
  // base_ stays empty when prepare() stopped early. The error code keeps a failed removal from
  // throwing.
  if (!base_.empty()) std::filesystem::remove_all(base_, ignored);
  sem_unlink(gate_name(vdc_).c_str());
}

}  // namespace morva::test
