// The syslog rate limiter on its own: one bucket per message record.
#include <gtest/gtest.h>

#include "platform/log/syslog.h"
#include "platform/testing/platform_test.h"

namespace pt = morva::platform_test;

namespace {

// Drives the limiter with a frozen clock, so tokens come back only when a test moves the time.
// SetUp starts at 1000 seconds, and passes() counts the calls answered with exactly 1. Buckets and
// counters outlive a test, hence the resets around it.
constexpr int64_t kSecond = 1'000'000'000;

class RateLimiter : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::reset();
    pt::freeze_rate_limit_clock(1000 * kSecond);
  }
  void TearDown() override { pt::reset(); }

  static int passes(const morva_msg_error* msg, int calls) {
    int passed = 0;
    for (int i = 0; i < calls; ++i) passed += syslog_msg_rate_limit(msg, "arg", i) == 1;
    return passed;
  }
};

// 1000 calls pass 10 and drop 990; the other record passes 1 and the last call drops 1, giving
// 1002, 11 and 991.
TEST_F(RateLimiter, FloodOfOneRecordDoesNotDrownAnother) {
  EXPECT_EQ(passes(&msg_error_MORVA_SEND_TO_ERROR, 1000), 10);
  EXPECT_EQ(passes(&msg_error_MORVA_MTS_REGISTER, 1), 1);
  EXPECT_EQ(passes(&msg_error_MORVA_SEND_TO_ERROR, 1), 0);
  auto counts = pt::rate_limit_counts();
  EXPECT_EQ(counts.asked, 1002u);
  EXPECT_EQ(counts.passed, 11u);
  EXPECT_EQ(counts.dropped, 991u);
}

TEST_F(RateLimiter, RefillsOneTokenASecondUpToTheBurst) {
  ASSERT_EQ(passes(&msg_error_MORVA_SEND_TO_ERROR, 20), 10);
  // After 3.5 seconds three tokens are due and half a second is kept, which makes a fourth at
  // 1004. The jump to 5000 would earn 996 but stops at 10.
  pt::freeze_rate_limit_clock(1003 * kSecond + kSecond / 2);
  EXPECT_EQ(passes(&msg_error_MORVA_SEND_TO_ERROR, 20), 3);
  pt::freeze_rate_limit_clock(1004 * kSecond);  // the half second already counted carries over
  EXPECT_EQ(passes(&msg_error_MORVA_SEND_TO_ERROR, 20), 1);
  pt::freeze_rate_limit_clock(5000 * kSecond);
  EXPECT_EQ(passes(&msg_error_MORVA_SEND_TO_ERROR, 20), 10);
}

TEST_F(RateLimiter, RecordsWithoutABurstAreNeverLimited) {
  EXPECT_EQ(passes(&msg_error_MORVA_API_INIT_SEM, 500), 500);
  EXPECT_EQ(passes(&msg_error_MORVA_STARTUP_FAILURE, 500), 500);
}

// After 50 forced refusals the full burst of 10 is still there. A forced 2 comes back unchanged,
// not turned into 0 or 1.
TEST_F(RateLimiter, ForcedAnswerLeavesBucketsAlone) {
  pt::force_rate_limit_answer(0);
  EXPECT_EQ(passes(&msg_error_MORVA_SEND_TO_ERROR, 50), 0);
  pt::force_rate_limit_answer(2);
  EXPECT_EQ(syslog_msg_rate_limit(&msg_error_MORVA_SEND_TO_ERROR), 2);
  pt::clear_rate_limit_answer();
  EXPECT_EQ(passes(&msg_error_MORVA_SEND_TO_ERROR, 50), 10);
}

}  // namespace
