// The library over a RIB of the test's own: platform stand-ins reset, the system log quiet and
// the library's handle table empty around every test.  Subclasses post the gate and start the
// library when their case is built.
#pragma once

#include <morva/morva.h>

#include <cstring>

#include "client/client_table.h"
#include "platform/testing/platform_test.h"
#include "support/rib_fixture.h"

namespace morva::test {

class LibraryOverRib : public morva::testing::RibFixture {
 protected:
  void SetUp() override {
    platform_test::reset();
    platform_test::set_system_log(false);
    RibFixture::SetUp();
    if (HasFatalFailure()) return;
    memset(morva_lib_priv.clients, 0, sizeof morva_lib_priv.clients);
  }

  void TearDown() override {
    memset(morva_lib_priv.clients, 0, sizeof morva_lib_priv.clients);
    morva_api_close();
    RibFixture::TearDown();
    platform_test::reset();
  }
};

}  // namespace morva::test
