// The address-space limit follows the main segment's size beyond its first 24 MiB.
#include <errno.h>
#include <gtest/gtest.h>
#include <morva/morva.h>
#include <sys/resource.h>

#include "core/lib_priv.h"
#include "core/rlimit_shift.h"
#include "platform/testing/platform_test.h"

namespace {

constexpr uint32_t kCovered = 0x1800000;
constexpr rlim_t kInf = RLIM_INFINITY;

TEST(AddressLimitArithmetic, ExcessIsWhatLiesBeyondTheCoveredBytes) {
  EXPECT_EQ(morva_segment_excess(0), 0u);
  EXPECT_EQ(morva_segment_excess(kCovered), 0u);
  EXPECT_EQ(morva_segment_excess(kCovered + 1), 1u);
  EXPECT_EQ(morva_segment_excess(0xFFFFFFFFu), 0xFFFFFFFFu - kCovered);
}

TEST(AddressLimitArithmetic, ShiftTable) {
  struct Case {
    rlim_t limit, old_excess, new_excess, expected;
  };
  const Case cases[] = {
      {1000, 0, 0, 1000},     {1000, 0, 24, 1024},  // growth from nothing
      {1024, 24, 40, 1040},                         // only the difference is applied
      {1040, 40, 0, 1000},                          // back to the covered size
      {kInf, 0, 5, kInf},                           // unlimited stays unlimited: the addition wraps
      {kInf, 5, 9, kInf},                           // still wraps after an earlier excess
      {kInf, 9, 4, kInf - 5},  // shrinking is subtracted even from the unlimited value
      {kInf - 5, 4, 9, kInf},  // and growing again lands exactly on it
      {kInf - 2, 0, 3, kInf},  // one past the top wraps to zero: unlimited
      {kInf - 2, 0, 2, kInf},  // exactly the top value
      {10, 20, 0, kInf - 9},   // a limit below the old excess wraps downwards; kept as is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(morva_rlimit_shift(c.limit, c.old_excess, c.new_excess), c.expected)
        << c.limit << " " << c.old_excess << " -> " << c.new_excess;
  }
}

namespace platform_test = morva::platform_test;

// The limit is read through the system manager, which the platform lets a test answer; the
// adjusted limit is recorded there instead of being applied to the test process.
class AddressLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_test::reset();
    platform_test::apply_setrlimit(false);
    saved_size_ = morva_lib_priv.shm_size;
    morva_lib_priv.shm_size = 0;
  }
  void TearDown() override {
    morva_lib_priv.shm_size = saved_size_;
    platform_test::reset();
  }
  uint32_t saved_size_ = 0;
};

// One process's sizes in turn, each against the limit the system answers at that moment.
TEST_F(AddressLimit, FollowsTheSegmentSizeByDifferences) {
  struct Step {
    uint32_t size;
    rlim_t soft, hard;          // what getrlimit answers
    bool sets;                  // whether setrlimit is called
    rlim_t new_soft, new_hard;  // what it is called with
  };
  const rlim_t S = 1000000000, H = 4000000000;
  const Step steps[] = {
      {kCovered, S, H, false, 0, 0},  // within the covered bytes: untouched
      {kCovered + 4096, S, H, true, S + 4096, H + 4096},
      {kCovered + 4096, S + 4096, H + 4096, false, 0, 0},  // same size: nothing
      {kCovered + 1024, S + 4096, H + 4096, true, S + 1024, H + 1024},
      {1000, S + 1024, H + 1024, true, S, H},  // back within: the last excess comes off
      {2000, S, H, false, 0, 0},
      {kCovered + 8, kInf, kInf, true, kInf, kInf},          // unlimited stays unlimited
      {kCovered + 2, kInf, kInf, true, kInf - 6, kInf - 6},  // shrinking subtracts anyway
  };
  for (const Step& step : steps) {
    platform_test::answer_getrlimit(step.soft, step.hard);
    uint64_t calls = platform_test::setrlimit_calls();
    ASSERT_EQ(morva_shm_as_setrlimit(step.size), 1) << step.size;
    EXPECT_EQ(morva_lib_priv.shm_size, step.size);
    ASSERT_EQ(platform_test::setrlimit_calls() - calls, step.sets ? 1u : 0u) << step.size;
    if (!step.sets) continue;
    platform_test::setrlimit_call call = platform_test::last_setrlimit();
    EXPECT_EQ(call.resource, RLIMIT_AS);
    EXPECT_EQ(call.soft, step.new_soft) << step.size;
    EXPECT_EQ(call.hard, step.new_hard) << step.size;
  }
}

TEST_F(AddressLimit, FailedReadLeavesTheRecordedSizeSoTheNextCallTriesAgain) {
  platform_test::answer_getrlimit(1000000, 2000000);
  ASSERT_EQ(morva_shm_as_setrlimit(kCovered + 10), 1);
  platform_test::fail_getrlimit(EPERM);
  uint64_t calls = platform_test::setrlimit_calls();
  EXPECT_EQ(morva_shm_as_setrlimit(kCovered + 20), 0);
  EXPECT_EQ(morva_lib_priv.shm_size, kCovered + 10);
  EXPECT_EQ(platform_test::setrlimit_calls(), calls);
  platform_test::fail_getrlimit(0);
  platform_test::answer_getrlimit(1000010, 2000010);
  EXPECT_EQ(morva_shm_as_setrlimit(kCovered + 20), 1);
  EXPECT_EQ(platform_test::last_setrlimit().soft, 1000020u);
  EXPECT_EQ(platform_test::last_setrlimit().hard, 2000020u);
}

TEST_F(AddressLimit, SizesThatNeedNoChangeDoNotReadTheLimit) {
  platform_test::fail_getrlimit(EPERM);
  EXPECT_EQ(morva_shm_as_setrlimit(5), 1);
  EXPECT_EQ(morva_shm_as_setrlimit(kCovered), 1);
  EXPECT_EQ(morva_lib_priv.shm_size, kCovered);
}

}  // namespace
