// A VDC of the test's own, its gate unlinked again afterwards, with the platform stand-ins
// reset and the system log quiet around every test.
#pragma once

#include <gtest/gtest.h>
#include <semaphore.h>

#include <cstdint>

#include "platform/testing/platform_test.h"
#include "support/vdc_claim.h"

namespace morva::server {

class ClaimedVdcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_test::reset();
    platform_test::set_system_log(false);
    vdc_ = morva::test::claim_vdc();
    ASSERT_NE(vdc_, 0u);
  }
  void TearDown() override {
    sem_unlink(morva::test::gate_name(vdc_).c_str());
    platform_test::reset();
  }

  uint32_t vdc_ = 0;
};

}  // namespace morva::server
