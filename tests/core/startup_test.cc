// Start-up against a RIB built by the store: the order of its steps, each step failing, what a
// failed start-up keeps, a second start-up, shut-down, and the lock view it leaves behind.
#include <errno.h>
#include <gtest/gtest.h>
#include <morva/morva.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/lib_priv.h"
#include "core/probe.h"
#include "platform/shm/shm.h"
#include "platform/testing/platform_test.h"
#include "support/rib_fixture.h"

namespace morva::testing {
namespace {

class StartupTest : public RibFixture {
 protected:
  void SetUp() override {
    RibFixture::SetUp();
    platform_test::reset();
  }
  void TearDown() override {
    morva_api_close();
    trace_on(false);
    platform_test::reset();
    RibFixture::TearDown();
  }
};

TEST(MaxMessageSize, IsAlways512) {
  uint32_t saved = morva_api;
  morva_api = 0;
  EXPECT_EQ(morva_get_max_msg_size(), 512u);
  morva_api = 0x10000;
  EXPECT_EQ(morva_get_max_msg_size(), 512u);
  morva_api = saved;
}

TEST_F(StartupTest, StepsRunInOrderAndFillTheState) {
  ASSERT_TRUE(post_gate());
  trace_on(true);
  ASSERT_EQ(morva_api_init(), 1);
  EXPECT_EQ(debug_lines(),
            (std::vector<std::string>{"API init", "API wait", "API get info /rsw/shm/morva",
                                      "API open /rsw/shm/morva", "API open /rsw/shm/morva-notify",
                                      "API open /rsw/shm/morva-pib", "API init done"}));
  EXPECT_EQ(morva_is_initialized(), 1);
  EXPECT_EQ(morva_api, morva_ptr_link(store().pib_root()));
  EXPECT_EQ(morva_clt.pib_root, store().pib_root());
  EXPECT_EQ(morva_clt.tib_tree, &morva_clt.tib_head);
  EXPECT_EQ(morva_clt.loadshare_params, &store().main_root()->ls_mode);
  EXPECT_NE(morva_clt.lock, nullptr);
  EXPECT_NE(morva_clt.shm_notify, nullptr);
  EXPECT_EQ(morva_get_tib_by_tid(kDefaultTableId), default_table());
}

TEST_F(StartupTest, StartUpClearsNoLock) {
  ASSERT_TRUE(post_gate());
  morva_clt.no_lock = 1;
  ASSERT_EQ(morva_api_init(), 1);
  EXPECT_EQ(morva_clt.no_lock, 0);
}

// Once started, a second call changes nothing: no trace, and the gate is not even opened.
TEST_F(StartupTest, SecondStartUpIsANoOp) {
  ASSERT_TRUE(post_gate());
  ASSERT_EQ(morva_api_init(), 1);
  ASSERT_EQ(sem_unlink(morva_lib_priv.sem_name), 0);
  trace_on(true);
  uint64_t opens = platform_test::shm_open_count();
  EXPECT_EQ(morva_api_init(), 1);
  EXPECT_TRUE(debug_lines().empty());
  EXPECT_EQ(platform_test::shm_open_count(), opens);
  sem_t* again = sem_open(morva_lib_priv.sem_name, 0);
  EXPECT_EQ(again, SEM_FAILED) << "start-up touched the gate";
  if (again != SEM_FAILED) sem_close(again);
}

struct AttachFailure {
  const char* segment;  // the attach that fails
  const char* label;    // how the message names it
  int attached_before;  // attachments that succeeded before it
};

class StartupAttachFailureTest : public StartupTest,
                                 public ::testing::WithParamInterface<AttachFailure> {};

TEST_P(StartupAttachFailureTest, FailsWithTheLabelKeepsEarlierStepsAndRecovers) {
  const AttachFailure& c = GetParam();
  ASSERT_TRUE(post_gate());
  ASSERT_TRUE(platform_test::fail_shm_attach(c.segment, ENOENT));
  platform_test::clear_log_lines();
  uint64_t opens = platform_test::shm_open_count();
  morva_lock_handle lock_before = morva_clt.lock;
  EXPECT_EQ(morva_api_init(), 0);
  EXPECT_EQ(morva_api, 0u);
  EXPECT_TRUE(
      log_contains(std::string("Failed to open client shared memory \"") + c.label + "\": "))
      << c.label;
  // The failing attach is counted too; nothing after it is tried.
  EXPECT_EQ(platform_test::shm_open_count() - opens, static_cast<uint64_t>(c.attached_before) + 1);
  EXPECT_EQ(morva_clt.shm_main != nullptr, c.attached_before >= 1);
  EXPECT_EQ(morva_clt.shm_notify != nullptr, c.attached_before >= 2);
  EXPECT_EQ(morva_clt.lock, lock_before) << "the lock comes after the attachments";
  // Start-up overwrites these handles when it runs again; they are the test's to give back, or
  // the mappings would outlive this test's segments.
  morva_shm_handle kept_main = morva_clt.shm_main;
  morva_shm_handle kept_notify = morva_clt.shm_notify;

  // The next start-up runs every step again, the three attachments included.
  opens = platform_test::shm_open_count();
  ASSERT_EQ(morva_api_init(), 1);
  EXPECT_EQ(platform_test::shm_open_count() - opens, 3u);
  EXPECT_NE(morva_get_tib_by_tid(kDefaultTableId), nullptr);
  if (kept_main != nullptr) sm_close(kept_main);
  if (kept_notify != nullptr) sm_close(kept_notify);
}

INSTANTIATE_TEST_SUITE_P(
    EachSegment, StartupAttachFailureTest,
    ::testing::Values(AttachFailure{"/rsw/shm/morva", "SHM_MORVA_NAME", 0},
                      AttachFailure{"/rsw/shm/morva-notify", "SHM_MORVA_NOTIFY_NAME", 1},
                      AttachFailure{"/rsw/shm/morva-pib", "SHM_MORVA_PIB_NAME", 2}),
    [](const ::testing::TestParamInfo<AttachFailure>& param_info) {
      return std::string(param_info.param.label).substr(10);  // NAME, NOTIFY_NAME, PIB_NAME
    });

TEST_F(StartupTest, SegmentSizeUnknown) {
  ASSERT_TRUE(post_gate());
  store().destroy();  // no main segment to ask about
  platform_test::clear_log_lines();
  EXPECT_EQ(morva_api_init(), 0);
  EXPECT_TRUE(log_contains("Failed to open client shared memory \"SHM_MORVA_NAME SIZE\": "));
  EXPECT_EQ(morva_clt.shm_main, nullptr);
}

TEST_F(StartupTest, LimitCannotBeRead) {
  ASSERT_TRUE(post_gate());
  morva_lib_priv.shm_size = 0xFFFFFFFFu;  // whatever the segment's size, the limit must change
  platform_test::fail_getrlimit(EPERM);
  platform_test::clear_log_lines();
  EXPECT_EQ(morva_api_init(), 0);
  EXPECT_TRUE(log_contains("Failed to open client shared memory \"as_setrlimit \": "));
  EXPECT_EQ(morva_lib_priv.shm_size, 0xFFFFFFFFu);
  platform_test::fail_getrlimit(0);
  morva_lib_priv.shm_size = 0;
  EXPECT_EQ(morva_api_init(), 1);
}

TEST_F(StartupTest, GateThatCannotBeOpenedFailsFirst) {
  ASSERT_TRUE(post_gate());
  morva_lib_priv.sem = nullptr;
  morva_lib_priv.sem_name[0] = '\0';
  std::string path = "/dev/shm/sem." + rib().gate_name().substr(1);
  ASSERT_EQ(sem_unlink(rib().gate_name().c_str()), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  platform_test::clear_log_lines();
  uint64_t opens = platform_test::shm_open_count();
  EXPECT_EQ(morva_api_init(), 0);
  rmdir(path.c_str());
  EXPECT_TRUE(log_contains("Failed to init the API semaphore"));
  EXPECT_EQ(platform_test::shm_open_count(), opens);
}

TEST_F(StartupTest, CloseThenStartAgain) {
  ASSERT_TRUE(post_gate());
  ASSERT_EQ(morva_api_init(), 1);
  morva_lock_handle lock = morva_clt.lock;
  morva_api_close();
  EXPECT_EQ(morva_is_initialized(), 0);
  EXPECT_EQ(morva_get_route(kDefaultTableId, nullptr, 0), nullptr);
  EXPECT_EQ(morva_get_pib("x"), nullptr);
  EXPECT_EQ(morva_get_tib_by_tid(kDefaultTableId), nullptr) << "the tree's segment is detached";
  EXPECT_EQ(morva_get_tib_by_name("default", "base"), nullptr);
  morva_api_close();  // a second close does nothing
  ASSERT_EQ(morva_api_init(), 1);
  EXPECT_EQ(morva_clt.lock, lock) << "the lock of the first start-up is kept";
  EXPECT_EQ(morva_get_tib_by_tid(kDefaultTableId), default_table());
}

TEST_F(StartupTest, LockViewAfterStartUp) {
  ASSERT_TRUE(post_gate());
  ASSERT_EQ(morva_api_init(), 1);
  EXPECT_EQ(morva_have_rdlock_inline(), 0);
  ASSERT_EQ(morva_acquire_rdlock(), 1);
  ASSERT_EQ(morva_acquire_rdlock_inline(), 1);  // nested
  EXPECT_EQ(morva_have_rdlock_inline(), 1);
  EXPECT_EQ(morva_release_rdlock_inline(), 1);
  EXPECT_EQ(morva_have_rdlock_inline(), 1);
  EXPECT_EQ(morva_release_rdlock(), 1);
  EXPECT_EQ(morva_have_rdlock_inline(), 0);
}

// The hook re-maps the main segment inside every acquisition, nested ones included.
TEST_F(StartupTest, EveryAcquisitionRunsTheRemapHook) {
  ASSERT_TRUE(post_gate());
  ASSERT_EQ(morva_api_init(), 1);
  uint64_t before = platform_test::shm_reopen_count();
  ASSERT_EQ(morva_acquire_rdlock(), 1);
  ASSERT_EQ(morva_acquire_rdlock(), 1);
  morva_release_rdlock();
  morva_release_rdlock();
  EXPECT_EQ(platform_test::shm_reopen_count() - before, 2u);
  EXPECT_EQ(morva_lock_hook(nullptr, nullptr), 0);
}

TEST_F(StartupTest, ClientWaitsAtTheGateUntilTheServerPosts) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (write(ready[1], "r", 1) != 1) _exit(3);
    _exit(morva_api_init() == 1 && morva_get_tib_by_tid(kDefaultTableId) ? 0 : 1);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  usleep(200000);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "start-up passed a closed gate";
  ASSERT_TRUE(post_gate());
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace morva::testing
