// The exported reader-lock operations, their inline forms, and the internal bracket: what each
// asks of the platform with and without no_lock, and before a lock exists.
#include "core/reader_lock.h"

#include <gtest/gtest.h>
#include <morva/morva.h>

#include "core/probe.h"

extern "C" {
int morva_test_c_acquire(void);
int morva_test_c_release(void);
int morva_test_c_have(void);
}

namespace {

using morva::testing::lock_counts;
using morva::testing::LockCounts;

class ReaderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = morva_clt;
    morva_clt.lock = nullptr;
    morva_clt.no_lock = 0;
    morva::testing::reset_platform();
  }
  void TearDown() override { morva_clt = saved_; }

  morva_clt_t saved_;
};

TEST_F(ReaderLockTest, NoLockSucceedsWithoutAnyPlatformCall) {
  morva_clt.no_lock = 1;
  EXPECT_EQ(morva_acquire_rdlock(), 1);
  EXPECT_EQ(morva_release_rdlock(), 1);
  EXPECT_EQ(morva_acquire_rdlock_inline(), 1);
  EXPECT_EQ(morva_release_rdlock_inline(), 1);
  EXPECT_EQ(morva_have_rdlock_inline(), 1);
  // The out-of-line forms, reached through pointers so no header inlining is involved.
  int (*volatile acquire)(void) = morva_acquire_rdlock_inline;
  int (*volatile release)(void) = morva_release_rdlock_inline;
  EXPECT_EQ(acquire(), 1);
  EXPECT_EQ(release(), 1);
  { morva::reader_bracket bracket; }
  morva_reader_enter();
  morva_reader_leave();
  EXPECT_EQ(lock_counts(), (LockCounts{0, 0, 0}));
}

TEST_F(ReaderLockTest, HoldingTestBeforeStartUpAsksNobody) {
  EXPECT_EQ(morva_have_rdlock_inline(), 1);
  int (*volatile have)(void) = morva_have_rdlock_inline;
  EXPECT_EQ(have(), 1);
  EXPECT_EQ(lock_counts(), (LockCounts{0, 0, 0}));
}

// Without a lock the platform refuses the null handle: the exported forms say so.
TEST_F(ReaderLockTest, RefusalIsReportedByTheExportedForms) {
  EXPECT_EQ(morva_acquire_rdlock(), 0);
  EXPECT_EQ(morva_release_rdlock(), 0);
  EXPECT_EQ(morva_acquire_rdlock_inline(), 0);
  EXPECT_EQ(morva_release_rdlock_inline(), 0);
  EXPECT_EQ(lock_counts(), (LockCounts{2, 2, 0}));
}

// The bracket ignores the refusal and still releases, so every entry is matched by a leave.
TEST_F(ReaderLockTest, BracketReleasesEvenAfterARefusedAcquire) {
  int reads = 0;
  {
    morva::reader_bracket bracket;
    ++reads;
  }
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(lock_counts(), (LockCounts{1, 1, 0}));
}

// no_lock is tested again at the end of the bracket.
TEST_F(ReaderLockTest, BracketTestsNoLockAgainOnTheWayOut) {
  {
    morva::reader_bracket bracket;
    morva_clt.no_lock = 1;
  }
  EXPECT_EQ(lock_counts(), (LockCounts{1, 0, 0}));
  morva_clt.no_lock = 0;
}

// The same rules for a caller written in C, whose compiler sees the header's inline forms.
TEST_F(ReaderLockTest, InlineFormsFromC) {
  morva_clt.no_lock = 1;
  EXPECT_EQ(morva_test_c_acquire(), 1);
  EXPECT_EQ(morva_test_c_release(), 1);
  EXPECT_EQ(morva_test_c_have(), 1);
  morva_clt.no_lock = 0;
  EXPECT_EQ(morva_test_c_have(), 1);  // no lock yet
  EXPECT_EQ(lock_counts(), (LockCounts{0, 0, 0}));
  EXPECT_EQ(morva_test_c_acquire(), 0);  // the platform refuses the null handle
  EXPECT_EQ(morva_test_c_release(), 0);
  EXPECT_EQ(lock_counts(), (LockCounts{1, 1, 0}));
}

}  // namespace
