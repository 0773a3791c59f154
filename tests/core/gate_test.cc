// The start-up gate: its name, create-or-open, the failure message, wait/post/clear/unlink, and a
// process held at the gate until the server's post.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <morva/morva.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>

#include "core/lib_priv.h"
#include "core/probe.h"
#include "platform/sys/settings.h"

namespace {

using morva::testing::log_contains;
namespace platform_test = morva::platform_test;

// "%03u" pads short numbers and leaves longer ones whole: 7 gives /morva-api-007, 4321 gives
// /morva-api-4321. The longest uint32_t needs 21 characters, so 32 bytes are enough.
std::string gate_name(uint32_t vdc) {
  char name[32];
  snprintf(name, sizeof name, "/morva-api-%03u", vdc);
  return name;
}

// Each test picks a VDC whose gate nobody holds (four digits, away from the fixtures' range).
class GateTest : public ::testing::Test {
 protected:
  // The handle and the name live in the global morva_lib_priv, which outlasts a single test. Both
  // are emptied here so that no test starts with the gate of the one before.
  void SetUp() override {
    morva_lib_priv.sem = nullptr;
    morva_lib_priv.sem_name[0] = '\0';
    std::mt19937 rng(std::random_device{}());
    for (int tries = 0; tries < 1000; ++tries) {
      uint32_t candidate = 2000 + rng() % 8000;
      // O_EXCL makes the call fail when the name exists, so success proves it was free. The probe
      // is closed and unlinked at once, leaving the test to begin without a gate. Candidates run
      // from 2000 to 9999, and four digits fill the name to exactly 15 characters.
      sem_t* probe = sem_open(gate_name(candidate).c_str(), O_CREAT | O_EXCL, 0600, 0);
      if (probe == SEM_FAILED) continue;
      sem_close(probe);
      sem_unlink(gate_name(candidate).c_str());
      vdc_ = candidate;
      break;
    }
    ASSERT_NE(vdc_, 0u);
    morva::platform::set_vdc_number(vdc_);
  }
  // Closing gives back only this process's handle; the name stays in the system until it is
  // unlinked. The unlink's result is ignored because some tests have already removed the name.
  void TearDown() override {
    if (morva_lib_priv.sem) sem_close(morva_lib_priv.sem);
    morva_lib_priv.sem = nullptr;
    sem_unlink(name().c_str());
  }
  std::string name() const { return gate_name(vdc_); }
  // Needs an open gate. The -1 remains if the value can't be read, so a failure is not mistaken
  // for a closed gate, which is 0.
  int gate_value() const {
    int value = -1;
    sem_getvalue(morva_lib_priv.sem, &value);
    return value;
  }

  uint32_t vdc_ = 0;
};

TEST_F(GateTest, NameCarriesTheContextNumberWithAtLeastThreeDigits) {
  struct Case {
    uint32_t vdc;
    const char* name;
  };
  // Five digits no longer fit in the 16-byte field and are cut to 15 characters.
  for (const Case& c :
       {Case{7, "/morva-api-007"}, Case{4321, "/morva-api-4321"}, Case{56789, "/morva-api-5678"}}) {
    morva_lib_priv.sem = nullptr;
    morva::platform::set_vdc_number(c.vdc);
    // A semaphore left under this name would be opened with its old value, so it goes first.
    sem_unlink(c.name);
    ASSERT_EQ(morva_api_sem_open(), 1) << c.vdc;
    EXPECT_STREQ(morva_lib_priv.sem_name, c.name);
    EXPECT_EQ(morva_api_sem_unlink(), 1);
    sem_close(morva_lib_priv.sem);
  }
  // The loop has closed the last handle already; without this TearDown would close it a second
  // time.
  morva_lib_priv.sem = nullptr;
}

TEST_F(GateTest, FirstComerCreatesTheGateClosed) {
  ASSERT_EQ(morva_api_sem_open(), 1);
  EXPECT_STREQ(morva_lib_priv.sem_name, name().c_str());
  EXPECT_EQ(gate_value(), 0);
  struct stat st;
  // glibc keeps the semaphore "/x" in the file /dev/shm/sem.x, hence the dropped slash. The mask
  // 0007 picks the permission bits for others.
  ASSERT_EQ(stat(("/dev/shm/sem." + name().substr(1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u) << "the gate must not be open to every local user";
}

TEST_F(GateTest, ExistingGateIsOpenedAsItStands) {
  // The value 2 tells the two outcomes apart: a gate created afresh would read 0.
  sem_t* server = sem_open(name().c_str(), O_CREAT | O_EXCL, 0600, 2);
  ASSERT_NE(server, SEM_FAILED);
  platform_test::clear_log_lines();
  ASSERT_EQ(morva_api_sem_open(), 1);
  EXPECT_EQ(gate_value(), 2);
  EXPECT_FALSE(log_contains("API_INIT_SEM"));
  sem_close(server);
}

TEST_F(GateTest, BothOpensFailingLogsOpenErrorThenCreateError) {
  // A directory where the semaphore's file would be: creating finds the name taken, opening
  // cannot open it.
  std::string path = "/dev/shm/sem." + name().substr(1);
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  platform_test::clear_log_lines();
  EXPECT_EQ(morva_api_sem_open(), 0);
  EXPECT_EQ(morva_lib_priv.sem, nullptr);
  // Removed before the log is checked, since the sem_unlink in TearDown can't remove a directory.
  rmdir(path.c_str());
  EXPECT_TRUE(
      log_contains("Failed to init the API semaphore: open: Is a directory, create: File exists"));
}

TEST_F(GateTest, ReopenInTheSameProcessKeepsTheNameAndRunsBothSteps) {
  ASSERT_EQ(morva_api_sem_open(), 1);
  morva::platform::set_vdc_number(vdc_ + 1);
  ASSERT_EQ(morva_api_sem_open(), 1);
  EXPECT_STREQ(morva_lib_priv.sem_name, name().c_str());
}

TEST_F(GateTest, ClearTakesEveryUnitAndClosesTheGate) {
  ASSERT_EQ(morva_api_sem_open(), 1);
  EXPECT_EQ(morva_api_sem_clear(), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(morva_api_sem_post(), 1);
  EXPECT_EQ(morva_api_sem_clear(), 3);
  EXPECT_EQ(gate_value(), 0);
}

TEST_F(GateTest, UnlinkBeforeAnyOpenFails) {
  EXPECT_EQ(morva_api_sem_unlink(), 0);
}

TEST_F(GateTest, UnlinkRemovesTheNameSoTheNextComerCreatesItClosed) {
  ASSERT_EQ(morva_api_sem_open(), 1);
  // This unit makes the last check meaningful: had the name survived the unlink, the reopened gate
  // would read 1, not 0.
  ASSERT_EQ(morva_api_sem_post(), 1);
  EXPECT_EQ(morva_api_sem_unlink(), 1);
  EXPECT_EQ(morva_api_sem_unlink(), 0);
  sem_close(morva_lib_priv.sem);
  ASSERT_EQ(morva_api_sem_open(), 1);
  EXPECT_EQ(gate_value(), 0);
}

TEST_F(GateTest, OperationsWithoutAnOpenGateFailInsteadOfCrashing) {
  EXPECT_EQ(morva_api_sem_wait(), 0);
  EXPECT_EQ(morva_api_sem_post(), 0);
  EXPECT_EQ(morva_api_sem_clear(), 0);
}

TEST_F(GateTest, WaitIsBracketedForTheScheduler) {
  ASSERT_EQ(morva_api_sem_open(), 1);
  // With a unit ready the wait returns at once, yet both scheduler counts must still rise by one.
  ASSERT_EQ(morva_api_sem_post(), 1);
  platform_test::sched_stats before = platform_test::sched_counts();
  EXPECT_EQ(morva_api_sem_wait(), 1);
  platform_test::sched_stats after = platform_test::sched_counts();
  EXPECT_EQ(after.before_yield, before.before_yield + 1);
  EXPECT_EQ(after.after_yield, before.after_yield + 1);
  EXPECT_EQ(gate_value(), 0);
}

// An empty handler is enough to interrupt the wait. The default action of SIGUSR1 would end the
// process, and an ignored signal would interrupt nothing.
void on_signal(int) {}

TEST_F(GateTest, InterruptedWaitReturnsWithoutTakingAUnit) {
  ASSERT_EQ(morva_api_sem_open(), 1);
  struct sigaction action = {};
  action.sa_handler = on_signal;  // no SA_RESTART: the wait must come back
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  std::atomic<bool> done{false};
  pthread_t waiter = pthread_self();
  pthread_t sender;
  auto* args = new std::pair<pthread_t, std::atomic<bool>*>(waiter, &done);
  ASSERT_EQ(pthread_create(
                &sender, nullptr,
                [](void* p) -> void* {
                  auto* a = static_cast<std::pair<pthread_t, std::atomic<bool>*>*>(p);
                  // A signal that arrives before the waiter has entered its wait is lost, so it is
                  // sent again every 10 ms, for about five seconds at most, until done is set.
                  for (int i = 0; i < 500 && !a->second->load(); ++i) {
                    pthread_kill(a->first, SIGUSR1);
                    usleep(10000);
                  }
                  return nullptr;
                },
                args),
            0);
  int result = morva_api_sem_wait();
  done = true;
  pthread_join(sender, nullptr);
  delete args;
  // Restored only after the join: a late SIGUSR1 under the default action would kill the test
  // process.
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(gate_value(), 0);
}

// A client that comes before the server waits at the gate; the server's one post lets it pass,
// and its own post leaves the gate open for the next.
TEST_F(GateTest, ClientIsHeldUntilTheServerPosts) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child leaves through _exit so that it doesn't run the parent's test clean-up. Each exit
    // code names the step that failed.
    if (!morva_api_sem_open()) _exit(2);
    if (write(ready[1], "r", 1) != 1) _exit(3);
    if (!morva_api_sem_wait()) _exit(4);
    if (!morva_api_sem_post()) _exit(5);
    _exit(0);
  }
  char byte;
  // The byte is written after the child's open, so from here the gate exists and the plain
  // sem_open below can find it.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  usleep(100000);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the client passed a closed gate";

  sem_t* server = sem_open(name().c_str(), 0);
  ASSERT_NE(server, SEM_FAILED);
  ASSERT_EQ(sem_post(server), 0);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  int value = -1;
  sem_getvalue(server, &value);
  // The server's post makes 1, the client's wait takes it to 0, and the client's own post makes it
  // 1 again.
  EXPECT_EQ(value, 1);
  sem_close(server);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
