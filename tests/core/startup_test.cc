// Start-up against a RIB built by the store: the order of its steps, each step failing, what a
// failed start-up keeps, a second start-up, shut-down, and the lock view it leaves behind.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <morva/morva.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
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
    close_gate();
  }
  // Some cases unlink the gate's name, and the semaphore a later post creates under it is not the
  // one the fixture clears; every case starts from a closed gate whatever came before.
  void close_gate() {
    sem_t* gate = sem_open(rib().gate_name().c_str(), O_CREAT, 0600, 0);
    ASSERT_NE(gate, SEM_FAILED);
    while (sem_trywait(gate) == 0) {
    }
    sem_close(gate);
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
  // The next start-up runs every step again, the three attachments included.
  opens = platform_test::shm_open_count();
  ASSERT_EQ(morva_api_init(), 1);
  EXPECT_EQ(platform_test::shm_open_count() - opens, 3u);
  EXPECT_NE(morva_get_tib_by_tid(kDefaultTableId), nullptr);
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

// Every start-up attaches again; the handles of an earlier one that are still open are given
// back first.  More rounds than the manager has handles would fail otherwise.
TEST_F(StartupTest, RepeatedStartUpsDoNotUseUpHandles) {
  ASSERT_TRUE(post_gate());
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(platform_test::fail_shm_attach(MORVA_SHM_PIB_NAME, ENOENT));
    ASSERT_EQ(morva_api_init(), 0) << round;
  }
  for (int round = 0; round < 100; ++round) {
    ASSERT_EQ(morva_api_init(), 1) << round;
    morva_api_close();
  }
  ASSERT_EQ(morva_api_init(), 1);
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

// A forked client that a failing test leaves waiting is killed and reaped, not left behind.
struct ReapOnExit {
  pid_t pid;
  bool reaped = false;
  ~ReapOnExit() {
    if (reaped) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  int wait() {
    int status = -1;
    reaped = waitpid(pid, &status, 0) == pid;
    return status;
  }
};

TEST_F(StartupTest, ClientWaitsAtTheGateUntilTheServerPosts) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (write(ready[1], "r", 1) != 1) _exit(3);
    _exit(morva_api_init() == 1 && morva_get_tib_by_tid(kDefaultTableId) ? 0 : 1);
  }
  ReapOnExit reap{child};
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  usleep(200000);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "start-up passed a closed gate " << status;
  ASSERT_TRUE(post_gate());
  status = reap.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(ready[0]);
  close(ready[1]);
}

// A client in another process maps the main segment as large as it was at its start-up.  The
// server grows it afterwards; the hook inside the next acquisition maps the rest before the
// first read, so a route stored beyond the old end is readable under the lock.
TEST_F(StartupTest, ReaderFollowsTheGrowingMainSegment) {
  ASSERT_TRUE(post_gate());
  uintptr_t end_at_start = 0;
  ASSERT_FALSE(MORVA_SM_FAILED(sm_get_end(store().main_handle(), &end_at_start)));
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (morva_api_init() != 1 || write(from_child[1], "r", 1) != 1) _exit(2);
    char text[64] = {};
    if (read(to_child[0], text, sizeof text - 1) <= 0) _exit(3);
    store::Prefix p;
    if (!store::parse_prefix(text, &p)) _exit(4);
    uintptr_t before = 0, after = 0;
    sm_get_end(morva_clt.shm_main, &before);
    if (morva_acquire_rdlock() != 1) _exit(5);
    const morva_rte* rte = morva_get_route(kDefaultTableId, p.addr, p.len);
    const bool read_it = rte != nullptr && rte->best_count == 1;
    sm_get_end(morva_clt.shm_main, &after);
    morva_release_rdlock();
    _exit(read_it && after > before && before <= morva_ptr_link(rte) ? 0 : 1);
  }
  ReapOnExit reap{child};
  char byte;
  ASSERT_EQ(read(from_child[0], &byte, 1), 1);

  morva_pib* client = add_client("grow");
  char text[64] = {};
  uintptr_t last = 0;
  for (int i = 0; i < 200000 && last < end_at_start; ++i) {
    snprintf(text, sizeof text, "2001:db8:%x:%x::/64", i >> 16, i & 0xFFFF);
    morva_rte* rte = add_route(text);
    ASSERT_NE(rte, nullptr);
    ASSERT_NE(add_path(rte, client, "fe80::1", 1), nullptr);
    last = morva_ptr_link(rte);
  }
  ASSERT_GE(last, end_at_start) << "the segment did not grow";
  ASSERT_EQ(write(to_child[1], text, strlen(text)), static_cast<ssize_t>(strlen(text)));
  const int status = reap.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
}

}  // namespace
}  // namespace morva::testing
