// The lock's own faults, each in processes of their own: a writer that dies holding the lock, a
// lock retired by a new owner, a slot table that is full, a reader that stalls or execs while
// holding, a reader in another PID namespace, and a writer that writes back to back.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/lock/rwlock.h"
#include "platform/shm/shm.h"
#include "platform/testing/platform_test.h"
#include "support/forked_child.h"
#include "support/runtime_sandbox.h"

namespace {

namespace pt = morva::platform_test;
using Clock = std::chrono::steady_clock;
using Child = morva::test::ForkedChild;
using morva::test::HangGuard;
using morva::test::hear;
using morva::test::say;

long ms_since(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The letter a child reports for an acquisition's answer.
char answer_letter(int got, int error) {
  if (got == 1) return '1';
  switch (error) {
    case EOWNERDEAD:
      return 'D';
    case ESTALE:
      return 'S';
    case EAGAIN:
      return 'A';
    case ECANCELED:
      return 'E';
    default:
      return '?';
  }
}

char acquire_letter(morva_lock_handle lock) {
  errno = 0;
  const int got = tsp_lock_acquire_rdlock(lock);
  return answer_letter(got, errno);
}

char release_letter(morva_lock_handle lock) {
  errno = 0;
  const int got = tsp_lock_release_rdlock(lock);
  return answer_letter(got, errno);
}

bool log_has(const std::string& text) {
  for (const auto& line : pt::log_lines()) {
    if (line.text.find(text) != std::string::npos) return true;
  }
  return false;
}

int hook_calls = 0;
int count_hook(morva_lock_handle, void*) {
  ++hook_calls;
  return 0;
}

// The owner's lock in this process, with the settings a case asks for.
class LockFaults : public ::testing::Test {
 protected:
  void SetUp() override { pt::reset(); }
  void TearDown() override {
    if (lock_ != nullptr) {
      EXPECT_EQ(tsp_lock_remove_owner(lock_), 1);
    }
    unsetenv("MORVA_LOCK_SLOTS");
    unsetenv("MORVA_LOCK_STALL_MS");
  }
  void create(const char* slots = nullptr, const char* stall_ms = nullptr) {
    if (slots != nullptr) setenv("MORVA_LOCK_SLOTS", slots, 1);
    if (stall_ms != nullptr) setenv("MORVA_LOCK_STALL_MS", stall_ms, 1);
    lock_ = tsp_lock_create_owner();
    ASSERT_NE(lock_, nullptr) << errno;
    block_ = static_cast<morva_lock_block*>(morva_shm_base(morva_shm_handle_of_lock()));
  }
  // The owner's mapping of the segment, through a second handle of this process.
  morva_shm_handle morva_shm_handle_of_lock() {
    EXPECT_FALSE(MORVA_SM_FAILED(sm_open(MORVA_LOCK_SEGMENT_NAME, &view_, 0, 1, 17)));
    return view_;
  }
  void close_view() {
    if (view_ != nullptr) sm_close(view_);
    view_ = nullptr;
  }
  ~LockFaults() override { close_view(); }

  morva::test::RuntimeSandbox sandbox_{static_cast<uint32_t>(800 + getpid() % 100)};
  morva_lock_handle lock_ = nullptr;
  morva_shm_handle view_ = nullptr;
  morva_lock_block* block_ = nullptr;
};

// ---- a writer that dies ----

TEST_F(LockFaults, ReadersOfAWriterThatDiedAreRefusedNotHung) {
  HangGuard guard(20);
  ASSERT_NO_FATAL_FAILURE(create());
  Child writer([this](int in, int out) {
    if (tsp_lock_acquire_wrlock(lock_) != 1) return 1;
    say(out, 'W');
    hear(in, 10000);
    return 0;
  });
  ASSERT_EQ(writer.hear_within(2000), 'W');
  Child waiting([this](int, int out) {
    say(out, acquire_letter(lock_));
    return 0;
  });
  EXPECT_EQ(waiting.hear_within(100), 0) << "a reader got in past a live writer";

  const Clock::time_point killed = Clock::now();
  writer.kill_now();
  EXPECT_EQ(waiting.hear_within(2000), 'D');
  EXPECT_LT(ms_since(killed), 200) << "the waiting reader looks at the writer every 20 ms";

  // A reader that comes later is refused too, with the hook run for what it reads anyway.
  hook_calls = 0;
  ASSERT_EQ(tsp_set_acquire_lock_hook(lock_, count_hook, nullptr), 1);
  std::thread([this] { EXPECT_EQ(acquire_letter(lock_), 'D'); }).join();
  EXPECT_EQ(hook_calls, 1);

  // Once the death is known, every acquisition (a refused bracket's nested lookups among them) is
  // refused at once instead of waiting a poll interval each: 200 of them took 4 s before.
  const Clock::time_point refusals = Clock::now();
  std::thread([this] {
    for (int i = 0; i < 200; ++i) ASSERT_EQ(acquire_letter(lock_), 'D') << i;
  }).join();
  EXPECT_LT(ms_since(refusals), 1000) << "each refusal waited for the dead writer again";

  // A new writer takes the word from the dead one; readers get in again after it.
  ASSERT_EQ(tsp_lock_acquire_wrlock(lock_), 1);
  ASSERT_EQ(tsp_lock_release_wrlock(lock_), 1);
  std::thread([this] {
    EXPECT_EQ(acquire_letter(lock_), '1');
    tsp_lock_release_rdlock(lock_);
  }).join();
}

// ---- a lock replaced by a new owner ----

TEST(LockRestart, ReaderOfARetiredLockIsToldAndAttachingAgainGivesTheNewOne) {
  HangGuard guard(20);
  pt::reset();
  morva::test::RuntimeSandbox sandbox(static_cast<uint32_t>(900 + getpid() % 100));
  auto server = [](int in, int out) {
    morva_lock_handle owned = tsp_lock_create_owner();
    if (owned == nullptr) return 1;
    say(out, 'C');
    // 'w': take the write lock and say so once it is held.
    for (char c = hear(in, 10000); c == 'w'; c = hear(in, 10000)) {
      if (tsp_lock_acquire_wrlock(owned) != 1) return 2;
      say(out, 'W');
      tsp_lock_release_wrlock(owned);
    }
    return 0;
  };
  auto first = std::make_unique<Child>(server);
  ASSERT_EQ(first->hear_within(2000), 'C');
  morva_lock_handle lock = tsp_create_rwsem_lock(0, 9);
  ASSERT_NE(lock, nullptr);
  ASSERT_EQ(acquire_letter(lock), '1');
  ASSERT_EQ(release_letter(lock), '1');

  // The first server dies; its successor replaces the segment and retires the old one.
  first->kill_now();
  first.reset();
  Child second(server);
  ASSERT_EQ(second.hear_within(2000), 'C');
  hook_calls = 0;
  ASSERT_EQ(tsp_set_acquire_lock_hook(lock, count_hook, nullptr), 1);
  EXPECT_EQ(acquire_letter(lock), 'S');
  EXPECT_EQ(hook_calls, 1) << "the hook runs on a refused acquisition";
  uint32_t owner = 0;
  EXPECT_EQ(tsp_lock_owner_alive(lock, &owner), 0);

  // Attached again, this process holds the new server's lock: its write waits for the hold.
  ASSERT_EQ(tsp_destroy_rwsem_lock(lock), 1);
  lock = tsp_create_rwsem_lock(0, 9);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(tsp_lock_owner_alive(lock, &owner), 1);
  EXPECT_EQ(owner, static_cast<uint32_t>(second.pid()));
  ASSERT_EQ(acquire_letter(lock), '1');
  second.tell('w');
  EXPECT_EQ(second.hear_within(100), 0) << "the new server wrote under this process's hold";
  ASSERT_EQ(release_letter(lock), '1');
  EXPECT_EQ(second.hear_within(2000), 'W');
  second.tell('x');
  EXPECT_EQ(second.exit_status(2000), 0);
  EXPECT_EQ(tsp_destroy_rwsem_lock(lock), 1);
}

// ---- a full slot table ----

TEST_F(LockFaults, SlotCountIsASettingAndAFullTableIsRefusedSafelyAndLoggedOnce) {
  ASSERT_NO_FATAL_FAILURE(create("3"));
  EXPECT_EQ(block_->slot_count, 3u);
  EXPECT_EQ(tsp_lock_slot_count(lock_), 3u);
  std::atomic<int> holding{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> holders;
  for (int i = 0; i < 3; ++i) {
    holders.emplace_back([&] {
      if (tsp_lock_acquire_rdlock(lock_) == 1) ++holding;
      while (!go.load()) usleep(1000);
      tsp_lock_release_rdlock(lock_);
    });
  }
  while (holding.load() < 3) usleep(1000);
  hook_calls = 0;
  ASSERT_EQ(tsp_set_acquire_lock_hook(lock_, count_hook, nullptr), 1);
  pt::clear_log_lines();
  for (int i = 0; i < 2; ++i) {
    std::thread([this] { EXPECT_EQ(acquire_letter(lock_), 'A'); }).join();
  }
  EXPECT_EQ(hook_calls, 2) << "every refused acquisition re-maps";
  int full_lines = 0;
  for (const auto& line : pt::log_lines()) {
    if (line.text.find("all 3 reader slots are taken") != std::string::npos) ++full_lines;
  }
  EXPECT_EQ(full_lines, 1);
  go = true;
  for (auto& t : holders) t.join();
  std::thread([this] {
    EXPECT_EQ(acquire_letter(lock_), '1') << "a freed slot is taken again";
    tsp_lock_release_rdlock(lock_);
  }).join();
}

// ---- stalled readers ----

// What the reader does once it holds: stop itself, or become another program.
enum class Stall { stop, exec };

class StalledReader : public LockFaults, public ::testing::WithParamInterface<Stall> {};

TEST_P(StalledReader, HoldsTheWriterBackOnlyForTheStallBound) {
  HangGuard guard(20);
  ASSERT_NO_FATAL_FAILURE(create(nullptr, "300"));
  const Stall stall = GetParam();
  Child reader([this, stall](int in, int out) {
    if (tsp_lock_acquire_rdlock(lock_) != 1) return 1;
    say(out, 'R');
    if (stall == Stall::exec) {
      execl("/bin/sleep", "sleep", "10", static_cast<char*>(nullptr));
      return 2;
    }
    raise(SIGSTOP);
    hear(in, 10000);  // until the writer is done
    say(out, release_letter(lock_));
    return 0;
  });
  ASSERT_EQ(reader.hear_within(2000), 'R');
  pt::clear_log_lines();
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(tsp_lock_acquire_wrlock(lock_), 1);
  const long waited = ms_since(start);
  EXPECT_GE(waited, 250);
  EXPECT_LT(waited, 1000);
  EXPECT_EQ(pt::lock_counts().evicted_holds, 1u);
  EXPECT_TRUE(log_has("reader pid " + std::to_string(reader.pid()) + " held the lock"));
  ASSERT_EQ(tsp_lock_release_wrlock(lock_), 1);

  // The next write does not wait for the evicted hold again.
  const Clock::time_point again = Clock::now();
  ASSERT_EQ(tsp_lock_acquire_wrlock(lock_), 1);
  EXPECT_LT(ms_since(again), 100);
  ASSERT_EQ(tsp_lock_release_wrlock(lock_), 1);
  EXPECT_EQ(tsp_lock_evicted_holds(lock_), 1u) << "the evicted hold is still out";

  if (stall == Stall::stop) {
    kill(reader.pid(), SIGCONT);
    reader.tell('x');
    EXPECT_EQ(reader.hear_within(2000), 'E') << "the evicted reader's release tells it";
    EXPECT_EQ(reader.exit_status(2000), 0);
  } else {
    reader.kill_now();
    EXPECT_EQ(reader.exit_status(2000), -1);
  }
  EXPECT_EQ(tsp_lock_evicted_holds(lock_), 0u) << "an ended or dead evicted reader is gone";
}

INSTANTIATE_TEST_SUITE_P(Stalls, StalledReader, ::testing::Values(Stall::stop, Stall::exec));

// ---- readers in another PID namespace ----

// A reader that is pid 1 of a PID namespace of its own (the namespace's first process), started
// from a child that stays in ours.  The pid /proc shows for its slot names another process here.
class NamespacedReader {
 public:
  explicit NamespacedReader(morva_lock_handle lock)
      : outer_([lock](int in, int out) {
          if (unshare(CLONE_NEWPID) != 0) {
            say(out, 'U');
            return 3;
          }
          int ready[2];
          if (pipe(ready) != 0) return 4;
          const pid_t inner = fork();
          if (inner == 0) {
            if (getpid() != 1 || tsp_lock_acquire_rdlock(lock) != 1) _exit(1);
            say(ready[1], 'R');
            if (hear(in, 20000) == 'r') tsp_lock_release_rdlock(lock);
            say(ready[1], 'r');
            hear(in, 20000);
            _exit(0);
          }
          // The inner pid as this namespace sees it, so that the test can kill it.
          if (hear(ready[0], 5000) != 'R' || write(out, &inner, sizeof inner) != sizeof inner) {
            return 5;
          }
          say(out, hear(ready[0], 20000));
          int status = 0;
          waitpid(inner, &status, 0);
          return 0;
        }) {}

  // False (and the reason) when the machine gives no PID namespace.
  bool started(std::string* why) {
    char first = 0;
    if (read_within(&first, 1, 5000) != 1 || first == 'U') {
      *why = first == 'U' ? "unshare(CLONE_NEWPID) refused: needs CAP_SYS_ADMIN" : "no answer";
      return false;
    }
    inner_ = 0;
    std::memcpy(&inner_, &first, 1);
    char rest[sizeof(pid_t) - 1];
    if (read_within(rest, sizeof rest, 2000) != static_cast<ssize_t>(sizeof rest)) return false;
    std::memcpy(reinterpret_cast<char*>(&inner_) + 1, rest, sizeof rest);
    return inner_ > 0;
  }
  void release() { outer_.tell('r'); }
  char hear_within(int ms) { return outer_.hear_within(ms); }
  void kill_reader() { kill(inner_, SIGKILL); }

 private:
  ssize_t read_within(char* buf, size_t n, int ms) {
    size_t got = 0;
    while (got < n) {
      const char c = outer_.hear_within(ms);
      if (c == 0 && got == 0) return 0;
      buf[got++] = c;
    }
    return static_cast<ssize_t>(got);
  }
  Child outer_;
  pid_t inner_ = 0;
};

TEST_F(LockFaults, ReaderInAnotherPidNamespaceIsAliveUntilItReleasesOrDies) {
  HangGuard guard(30);
  ASSERT_NO_FATAL_FAILURE(create(nullptr, "10000"));
  for (const bool dies : {false, true}) {
    SCOPED_TRACE(dies ? "dies holding" : "releases");
    pt::reset();
    NamespacedReader reader(lock_);
    std::string why;
    if (!reader.started(&why)) GTEST_SKIP() << why;
    std::atomic<bool> written{false};
    std::thread writer([&] {
      if (tsp_lock_acquire_wrlock(lock_) == 1) {
        written = true;
        tsp_lock_release_wrlock(lock_);
      }
    });
    usleep(300000);
    EXPECT_FALSE(written.load()) << "the writer took the namespaced reader for dead";
    const Clock::time_point let_go = Clock::now();
    if (dies) {
      reader.kill_reader();
    } else {
      reader.release();
      EXPECT_EQ(reader.hear_within(2000), 'r');
    }
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_LT(ms_since(let_go), 1000);
    EXPECT_EQ(pt::lock_counts().reclaimed_slots, dies ? 1u : 0u);
    EXPECT_EQ(pt::lock_counts().evicted_holds, 0u);
  }
}

// ---- fairness ----

TEST_F(LockFaults, WriterWritingBackToBackLetsReadersIn) {
  HangGuard guard(20);
  ASSERT_NO_FATAL_FAILURE(create());
  // The writer's count, in memory both processes see.
  void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* writes = new (shared) std::atomic<int>(0);
  Child writer([this, writes](int, int out) {
    say(out, 'g');
    const Clock::time_point start = Clock::now();
    while (ms_since(start) < 600) {
      if (tsp_lock_acquire_wrlock(lock_) != 1) return 1;
      ++*writes;
      for (int spin = 0; spin < 20000; ++spin) __asm__ volatile("" ::: "memory");
      tsp_lock_release_wrlock(lock_);
    }
    return 0;
  });
  ASSERT_EQ(writer.hear_within(2000), 'g');
  usleep(50000);
  int reads = 0;
  const Clock::time_point start = Clock::now();
  while (ms_since(start) < 400) {
    if (tsp_lock_acquire_rdlock(lock_) == 1) ++reads;
    tsp_lock_release_rdlock(lock_);
  }
  EXPECT_EQ(writer.exit_status(5000), 0);
  // Back to back the writer finds the lock free at once; without a turn for the readers it woke,
  // they get in only now and then (a fifth of the writes or fewer where this was measured).
  EXPECT_GE(reads, writes->load()) << "readers starved behind a writer that writes back to back";
  EXPECT_GE(writes->load(), 100) << "the writer starved";
  munmap(shared, sizeof(std::atomic<int>));
}

}  // namespace

namespace {

// ---- the owner's page out of the readers' reach ----

TEST(LockReach, AReadersStrayStoreToTheWriterWordFaultsInItAloneAndOthersReadOn) {
  HangGuard guard(20);
  pt::reset();
  morva::test::RuntimeSandbox sandbox(static_cast<uint32_t>(950 + getpid() % 40));
  Child server([](int in, int out) {
    if (tsp_lock_create_owner() == nullptr) return 1;
    say(out, 'C');
    hear(in, 10000);
    return 0;
  });
  ASSERT_EQ(server.hear_within(2000), 'C');
  Child stray([](int, int out) {
    morva_lock_handle lock = tsp_create_rwsem_lock(0, 9);
    if (lock == nullptr || tsp_lock_acquire_rdlock(lock) != 1) return 10;
    tsp_lock_release_rdlock(lock);
    morva_shm_handle view = nullptr;
    if (MORVA_SM_FAILED(sm_open(MORVA_LOCK_SEGMENT_NAME, &view, 0, 1, 17))) return 11;
    auto* block = static_cast<morva_lock_block*>(morva_shm_base(view));
    say(out, 'S');
    // A sanitizer's own fault handler would turn the fault into an ordinary exit.
    signal(SIGSEGV, SIG_DFL);
    __atomic_store_n(&block->writer, 12345u, __ATOMIC_SEQ_CST);
    return 3;
  });
  ASSERT_EQ(stray.hear_within(2000), 'S');
  // Reaped through the child, so that its end does not kill a pid reused since.
  const int status = stray.wait_status(5000);
  ASSERT_NE(status, -1) << "the stray writer did not end";
  // A fault: SIGSEGV, or exit status 1 where a sanitizer catches it and reports.
  const bool faulted = (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) ||
                       (WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_TRUE(faulted) << "status " << status;

  morva_lock_handle lock = tsp_create_rwsem_lock(0, 9);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(acquire_letter(lock), '1') << "the stray store reached the writer word";
  EXPECT_EQ(release_letter(lock), '1');
  EXPECT_EQ(tsp_destroy_rwsem_lock(lock), 1);
  server.tell('x');
  EXPECT_EQ(server.exit_status(2000), 0);
}

}  // namespace
