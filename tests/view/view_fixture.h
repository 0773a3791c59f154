// A RIB built through the store, with the library started against it.  Builders run before
// start(); reads happen between start() and the fixture's end, under the reader lock the test
// takes where the functions under test expect the caller to hold it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <morva/morva.h>

#include <array>
#include <string>

#include "support/rib_fixture.h"

namespace morva::testing {

using Addr = std::array<uint8_t, MORVA_IPV6_LEN>;
using store::parse_address;
using store::parse_prefix;
using store::PathSpec;
using store::Prefix;

inline Addr addr(const char* text) {
  Addr out{};
  EXPECT_EQ(inet_pton(AF_INET6, text, out.data()), 1) << text;
  return out;
}

inline std::string text(const uint8_t* bytes) {
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, bytes, buf, sizeof buf) ? buf : "?";
}

// Holds the reader lock the way a caller of the single lookups and accessors does.
class ReadLock {
 public:
  ReadLock() { EXPECT_EQ(morva_acquire_rdlock(), 1); }
  ~ReadLock() { EXPECT_EQ(morva_release_rdlock(), 1); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;
};

class ViewTest : public RibFixture {
 protected:
  void TearDown() override {
    morva_api_close();
    RibFixture::TearDown();
  }

  void start() {
    ASSERT_TRUE(post_gate());
    ASSERT_EQ(morva_api_init(), 1);
  }
};

}  // namespace morva::testing
