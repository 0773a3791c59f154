// System manager, endpoint, copy and clock services.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sys/settings.h"
#include "platform/sys/sysmgr.h"
#include "platform/testing/platform_test.h"

namespace pt = morva::platform_test;

namespace {

// Checks thin wrappers over system calls and some small helpers: a context number, resource
// limits, an endpoint id, a bounded string copy and a monotonic clock. Test hooks can make some of
// them give a set answer, fail or hold back a change, and the fixture resets the platform on both
// sides of each test. The tests that change the core limit or the VDC number put the old value
// back themselves.
class SystemServices : public ::testing::Test {
 protected:
  void SetUp() override { pt::reset(); }
  void TearDown() override { pt::reset(); }
};

TEST_F(SystemServices, VdcContextIsThePlatformSetting) {
  const uint32_t saved = morva::platform::vdc_number();
  morva::platform::set_vdc_number(417);
  EXPECT_EQ(sysmgr_get_vdc_ctxt(), 417u);
  morva::platform::set_vdc_number(saved);
  EXPECT_EQ(sysmgr_get_vdc_ctxt(), saved);
}

TEST_F(SystemServices, GetrlimitPassesThroughUnlessSteered) {
  struct rlimit system_answer = {};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &system_answer), 0);
  struct rlimit got = {};
  ASSERT_EQ(sysmgr_getrlimit(RLIMIT_AS, &got), 0);
  EXPECT_EQ(got.rlim_cur, system_answer.rlim_cur);
  EXPECT_EQ(got.rlim_max, system_answer.rlim_max);

  pt::answer_getrlimit(1000, 2000);
  ASSERT_EQ(sysmgr_getrlimit(RLIMIT_AS, &got), 0);
  EXPECT_EQ(got.rlim_cur, 1000u);
  EXPECT_EQ(got.rlim_max, 2000u);

  pt::fail_getrlimit(EPERM);
  errno = 0;
  // Known values in the result make a write by the failing call visible.
  got = {7, 7};
  EXPECT_EQ(sysmgr_getrlimit(RLIMIT_AS, &got), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(got.rlim_cur, 7u);
}

TEST_F(SystemServices, SetrlimitIsRecordedAndAppliedUnlessHeld) {
  struct rlimit before = {};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &before), 0);
  // Holding the change back lets the test ask for a hard limit of 0, which an unprivileged process
  // could not raise again.
  pt::apply_setrlimit(false);
  EXPECT_EQ(sysmgr_setrlimit(RLIMIT_CORE, 0, 0), 0);
  pt::setrlimit_call call = pt::last_setrlimit();
  EXPECT_EQ(call.resource, RLIMIT_CORE);
  EXPECT_EQ(call.soft, 0u);
  EXPECT_EQ(call.hard, 0u);
  struct rlimit after = {};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);

  // Lowering the soft core limit is always allowed; it is restored right after.
  pt::apply_setrlimit(true);
  // Passes the old hard limit unchanged, so only the soft one drops and the restore below needs no
  // privilege.
  EXPECT_EQ(sysmgr_setrlimit(RLIMIT_CORE, 0, before.rlim_max), 0);
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &after), 0);
  EXPECT_EQ(after.rlim_cur, 0u);
  EXPECT_EQ(pt::setrlimit_calls(), 2u);
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &before), 0);
}

TEST_F(SystemServices, EndpointIdIsStablePerProcess) {
  EXPECT_EQ(ksink_get_epid(getpid()), ksink_get_epid(getpid()));
  EXPECT_NE(ksink_get_epid(getpid()), ksink_get_epid(getpid() + 1));
  EXPECT_EQ(ksink_get_epid(getpid()), static_cast<uint32_t>(getpid()));
}

TEST_F(SystemServices, BoundedCopyAlwaysTerminates) {
  struct Case {
    const char* src;
    size_t size;
    const char* copied;
  };
  // Size counts the terminator: 33 leaves 32 characters, so the 39-character source is cut after
  // v, and 4 holds abc exactly. A null source copies as an empty string.
  const Case cases[] = {
      {"ospf6", 33, "ospf6"},
      {"0123456789abcdefghijklmnopqrstuvwxyzXYZ", 33, "0123456789abcdefghijklmnopqrstuv"},
      {"", 33, ""},
      {nullptr, 33, ""},
      {"abc", 1, ""},
      {"abc", 4, "abc"},
  };
  for (const auto& c : cases) {
    char dest[40];
    std::memset(dest, 'x', sizeof dest);
    EXPECT_EQ(ksink_strcpy(dest, c.src, c.size), std::strlen(c.copied));
    EXPECT_STREQ(dest, c.copied);
    // The buffer has 40 bytes, so index 33 is still inside it and must keep its fill.
    EXPECT_EQ(dest[c.size], 'x') << "wrote past the field";
  }
}

TEST_F(SystemServices, MonotonicClockIntoAnUnalignedField) {
  // The addresses field and field + 1 cannot both be eight-byte aligned, so the reads at offset 1
  // and the frozen one at offset 0 cover an unaligned target wherever the array lies.
  unsigned char field[9] = {};
  uint64_t first;
  uint64_t second;
  brix_sys_mclock_get(field + 1);
  std::memcpy(&first, field + 1, 8);
  brix_sys_mclock_get(field + 1);
  std::memcpy(&second, field + 1, 8);
  EXPECT_NE(first, 0u);
  EXPECT_GE(second, first);
  EXPECT_EQ(field[0], 0);

  pt::freeze_mclock(0x0102030405060708ull);
  brix_sys_mclock_get(field);
  std::memcpy(&first, field, 8);
  EXPECT_EQ(first, 0x0102030405060708ull);
}

}  // namespace
