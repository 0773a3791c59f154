// A process that has passed start-up as far as requests care (morva_api set), with one client in
// the handle table on a transport endpoint that records what it is sent.  Client values here are
// addresses the requests only carry, never read.
#pragma once

#include <gtest/gtest.h>
#include <morva/morva.h>

#include <cstring>

#include "client/client_table.h"
#include "platform/testing/platform_test.h"
#include "platform/transport/mts.h"
#include "support/message_bytes.h"
#include "support/runtime_sandbox.h"
#include "support/sent_messages.h"

namespace morva::test {

class RequestTest : public ::testing::Test {
 protected:
  static constexpr morva_link kClient = 0x31000100u;

  RequestTest() : sandbox_(611) {}

  void SetUp() override {
    platform_test::reset();
    platform_test::set_system_log(false);
    platform_test::capture_messages(platform_test::Capture::record_without_server);
    const mts_address rib{MTS_RIB_NODE, MTS_RIB_SAP};
    ASSERT_EQ(mts_open(&rib, &handle_), 0) << strerror(errno);
    memset(morva_lib_priv.clients, 0, sizeof morva_lib_priv.clients);
    ASSERT_EQ(morva_client_add(kClient, handle_), 0);
    saved_api_ = morva_api;
    morva_api = 0x31000000u;
  }

  void TearDown() override {
    morva_api = saved_api_;
    memset(morva_lib_priv.clients, 0, sizeof morva_lib_priv.clients);
    if (handle_ != MTS_NO_HANDLE) mts_close(handle_);
    platform_test::reset();
  }

  static morva_pib* client() { return morva_link_to<morva_pib>(kClient); }
  uint32_t handle() const { return handle_; }

 private:
  RuntimeSandbox sandbox_;
  uint32_t handle_ = MTS_NO_HANDLE;
  uint32_t saved_api_ = 0;
};

}  // namespace morva::test
