// The cross-process reader-writer lock: refusals, nesting, the acquire hook, exclusion across
// processes, nested reads past a waiting writer, and the reclaiming of readers that died.
#include "platform/lock/rwlock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/lock/process_identity.h"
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

// Fixture that owns a fresh lock segment for one case. Assertions read the shared words through a
// second mapping, so they can see the lock's state without calling the lock. Children forked by a
// case inherit `lock_` and use it directly, which makes them other processes on the same segment.
class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::reset();
    // `sandbox_` is a member, so it is built before SetUp runs and the segment is created with its
    // settings in place.
    lock_ = tsp_lock_create_owner();
    ASSERT_NE(lock_, nullptr) << errno;
    // A second, read-only view of the segment to watch the shared words from outside the lock.
    ASSERT_FALSE(MORVA_SM_FAILED(sm_open(MORVA_LOCK_SEGMENT_NAME, &view_, 0, 1, 17)));
    block_ = static_cast<const morva_lock_block*>(morva_shm_base(view_));
  }
  void TearDown() override {
    // `block_` points into this view and must not be read after this line.
    sm_close(view_);
    EXPECT_EQ(tsp_lock_remove_owner(lock_), 1);
  }

  // Holds 0 when there is no writer, otherwise the writer's pid. The pid appears while the writer
  // is still waiting for readers, so a non-zero word does not mean the lock was granted. The load
  // is atomic because another process may be changing the word.
  uint32_t writer_word() const { return __atomic_load_n(&block_->writer, __ATOMIC_SEQ_CST); }
  // Slots held by process `pid`.
  int slots_of(pid_t pid) const {
    int n = 0;
    // Counts slots, not holds: a thread with 40 nested read holds still adds 1.
    for (uint32_t i = 0; i < block_->slot_count; ++i) {
      const morva_lock_slot& s = block_->slots[i];
      if (__atomic_load_n(&s.pid, __ATOMIC_SEQ_CST) == static_cast<uint32_t>(pid)) ++n;
    }
    return n;
  }
  // Waits up to `ms` for the writer word to name `pid`.
  bool writer_is(pid_t pid, int ms) const {
    // Looks ms + 1 times with about 1 ms between, so 0 still gives one look. A true answer says
    // that `pid` has announced itself as writer; tests that need to know it was granted wait for a
    // message or a flag as well.
    for (int waited = 0; waited <= ms; ++waited) {
      if (writer_word() == static_cast<uint32_t>(pid)) return true;
      usleep(1000);
    }
    return false;
  }

  // The number comes from the pid, for example 12345 gives 645, so test processes running side by
  // side usually differ. The case that makes its own sandbox uses 700 to 799 and stays clear of
  // this range.
  morva::test::RuntimeSandbox sandbox_{static_cast<uint32_t>(600 + getpid() % 100)};
  morva_lock_handle lock_ = nullptr;
  morva_shm_handle view_ = nullptr;
  const morva_lock_block* block_ = nullptr;
};

// ---- refusals and one thread's own holds ----

TEST(LockRefusals, NullAndUnknownHandlesAreRefused) {
  pt::reset();
  // Non-null and readable memory that was never handed out as a lock, so a null check alone would
  // not refuse it.
  morva_lock_handle bogus = reinterpret_cast<morva_lock_handle>(&errno);
  for (morva_lock_handle h : {morva_lock_handle{nullptr}, bogus}) {
    errno = 0;
    EXPECT_EQ(tsp_lock_acquire_rdlock(h), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(tsp_lock_release_rdlock(h), 0);
    EXPECT_EQ(tsp_lock_have_rdlock(h), 0);
    EXPECT_EQ(tsp_lock_acquire_wrlock(h), 0);
    EXPECT_EQ(tsp_lock_release_wrlock(h), 0);
    EXPECT_EQ(tsp_set_acquire_lock_hook(h, nullptr, nullptr), 0);
    EXPECT_EQ(tsp_lock_remove_owner(h), 0);
  }
  const pt::lock_stats c = pt::lock_counts();
  // Two handles with one call each give 2 for every counter that includes refusals.
  EXPECT_EQ(c.read_acquires, 2u) << "refused calls are counted";
  EXPECT_EQ(c.read_releases, 2u);
  EXPECT_EQ(c.have_calls, 2u);
  EXPECT_EQ(c.write_acquires, 0u) << "only granted write locks are counted";
  EXPECT_EQ(pt::lock_events(), "");
}

// Goes through three states of the segment: absent, present with a foreign format, and present
// with the right one. The error codes tell the first two apart.
TEST(LockRefusals, NoSegmentOrForeignFormatGivesNoHandle) {
  pt::reset();
  morva::test::RuntimeSandbox sandbox(static_cast<uint32_t>(700 + getpid() % 100));
  errno = 0;
  EXPECT_EQ(tsp_create_rwsem_lock(0, 9), nullptr);
  EXPECT_EQ(errno, ENOENT);

  // A lock segment from a build with another slot layout.
  morva_shm_handle owner = nullptr;
  // Made with the plain segment call, not with tsp_lock_create_owner, so the handle opened later
  // is a reader's and the test has to remove the segment itself.
  ASSERT_FALSE(
      MORVA_SM_FAILED(sm_create(MORVA_LOCK_SEGMENT_NAME, sizeof(morva_lock_block), &owner)));
  auto* block = static_cast<morva_lock_block*>(morva_shm_base(owner));
  block->magic = MORVA_LOCK_MAGIC;
  block->slot_count = 16;
  // Flipping one bit gives a value that differs from the expected format whatever that constant
  // is.
  block->format = MORVA_LOCK_FORMAT ^ 0x100u;
  pt::clear_log_lines();
  errno = 0;
  EXPECT_EQ(tsp_create_rwsem_lock(0, 9), nullptr);
  EXPECT_EQ(errno, EPROTO);
  ASSERT_FALSE(pt::log_lines().empty());
  EXPECT_NE(pt::log_lines().back().text.find("lock segment"), std::string::npos);
  // Nothing but the format changes here, so the open that now succeeds shows that the format
  // caused the refusal.
  block->format = MORVA_LOCK_FORMAT;
  morva_lock_handle lock = tsp_create_rwsem_lock(0, 9);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(tsp_create_rwsem_lock(0, 9), lock) << "one handle per process";
  EXPECT_EQ(tsp_lock_remove_owner(lock), 0) << "a reader's handle does not own the segment";
  // A reader's handle can be destroyed this way, while the owner's is refused with EPERM in
  // OwnerHandleIsTheProcessHandle.
  EXPECT_EQ(tsp_destroy_rwsem_lock(lock), 1);
  EXPECT_EQ(tsp_lock_acquire_rdlock(lock), 0) << "a destroyed handle is refused";
  EXPECT_FALSE(MORVA_SM_FAILED(sm_remove(owner)));
}

TEST_F(LockTest, OwnerHandleIsTheProcessHandle) {
  EXPECT_EQ(tsp_create_rwsem_lock(0, 9), lock_);
  errno = 0;
  EXPECT_EQ(tsp_lock_create_owner(), nullptr);
  EXPECT_EQ(errno, EBUSY);
  // errno still holds EBUSY from the call before, so EPERM must come from this one.
  EXPECT_EQ(tsp_destroy_rwsem_lock(lock_), 0);
  EXPECT_EQ(errno, EPERM);
}

TEST_F(LockTest, NestedReadsCountDownInOrder) {
  EXPECT_EQ(tsp_lock_have_rdlock(lock_), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tsp_lock_acquire_rdlock(lock_), 1);
  EXPECT_EQ(tsp_lock_have_rdlock(lock_), 1);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(tsp_lock_release_rdlock(lock_), 1);
  EXPECT_EQ(tsp_lock_have_rdlock(lock_), 1) << "one hold is left";
  EXPECT_EQ(tsp_lock_release_rdlock(lock_), 1);
  EXPECT_EQ(tsp_lock_have_rdlock(lock_), 0);
  errno = 0;
  // The fourth release has no hold left to match. It must fail without taking the count below
  // zero.
  EXPECT_EQ(tsp_lock_release_rdlock(lock_), 0);
  EXPECT_EQ(errno, EPERM);
  // Three grants and three matching releases. The refused fourth release leaves no letter,
  // although the counters below do include it.
  EXPECT_EQ(pt::lock_events(), "RRRrrr");

  const pt::lock_stats c = pt::lock_counts();
  EXPECT_EQ(c.read_acquires, 3u);
  EXPECT_EQ(c.read_releases, 4u);
  EXPECT_EQ(c.have_calls, 4u);
}

// Counts are kept per thread; a thread's counts stay in the totals after it ends, and a reset
// clears those of live and ended threads alike.
TEST_F(LockTest, CountsOfEndedThreadsStayInTheTotals) {
  // Joined before the totals are read, so these three pairs come from a thread that no longer
  // exists: 3 + 1 = 4.
  std::thread([this] {
    for (int i = 0; i < 3; ++i) {
      tsp_lock_acquire_rdlock(lock_);
      tsp_lock_release_rdlock(lock_);
    }
  }).join();
  ASSERT_EQ(tsp_lock_acquire_rdlock(lock_), 1);
  ASSERT_EQ(tsp_lock_release_rdlock(lock_), 1);
  EXPECT_EQ(pt::lock_counts().read_acquires, 4u);
  EXPECT_EQ(pt::lock_counts().read_releases, 4u);
  pt::reset();
  EXPECT_EQ(pt::lock_counts().read_acquires, 0u);
  EXPECT_EQ(pt::lock_counts().read_releases, 0u);
}

TEST_F(LockTest, HoldsBelongToTheThread) {
  ASSERT_EQ(tsp_lock_acquire_rdlock(lock_), 1);
  int other_have = -1;
  int other_release = -1;
  std::thread([&] {
    other_have = tsp_lock_have_rdlock(lock_);
    // Refused even though the process has a hold, because that hold is the main thread's. The
    // checks after the join show that the attempt did not take it away.
    other_release = tsp_lock_release_rdlock(lock_);
  }).join();
  EXPECT_EQ(other_have, 0);
  EXPECT_EQ(other_release, 0);
  EXPECT_EQ(tsp_lock_have_rdlock(lock_), 1);
  EXPECT_EQ(tsp_lock_release_rdlock(lock_), 1);
}

// One thread walks through the refused upgrade, the refused release, the refused second write
// lock, and the read hold taken inside a write lock that outlives it.
TEST_F(LockTest, WriteLockRulesForOneThread) {
  ASSERT_EQ(tsp_lock_acquire_rdlock(lock_), 1);
  errno = 0;
  EXPECT_EQ(tsp_lock_acquire_wrlock(lock_), 0) << "upgrading would wait for itself";
  EXPECT_EQ(errno, EDEADLK);
  ASSERT_EQ(tsp_lock_release_rdlock(lock_), 1);
  errno = 0;
  EXPECT_EQ(tsp_lock_release_wrlock(lock_), 0);
  EXPECT_EQ(errno, EPERM);

  ASSERT_EQ(tsp_lock_acquire_wrlock(lock_), 1);
  EXPECT_EQ(writer_word(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(tsp_lock_acquire_wrlock(lock_), 0) << "not nested";
  EXPECT_EQ(errno, EDEADLK);
  // The writer may read through the library's own brackets, and keep that hold past its release.
  {
    // Bounds the wait in case the writer's read were to wait for its own write lock.
    HangGuard guard(10);
    EXPECT_EQ(tsp_lock_acquire_rdlock(lock_), 1);
  }
  EXPECT_EQ(tsp_lock_release_wrlock(lock_), 1);
  // The writer word is cleared although the thread still has its read hold; that hold alone must
  // now keep writers out.
  EXPECT_EQ(writer_word(), 0u);
  EXPECT_EQ(tsp_lock_have_rdlock(lock_), 1);

  // That hold is a real one now: another process's writer waits for it.
  Child writer([this](int in, int out) {
    if (tsp_lock_acquire_wrlock(lock_) != 1) return 1;
    say(out, 'W');
    hear(in, 5000);
    return tsp_lock_release_wrlock(lock_) == 1 ? 0 : 2;
  });
  ASSERT_TRUE(writer_is(writer.pid(), 2000));
  // Silence is reported as 0. The writer has already announced itself, so it is waiting for the
  // hold and not merely slow to start.
  EXPECT_EQ(writer.hear_within(50), 0) << "the writer got in past a held read lock";
  EXPECT_EQ(tsp_lock_release_rdlock(lock_), 1);
  EXPECT_EQ(writer.hear_within(2000), 'W');
  writer.tell('x');
  EXPECT_EQ(writer.exit_status(2000), 0);
  // The refused upgrade, release and second write lock leave no letters. The child's write lock is
  // missing too, since it was logged in the child's own memory.
  EXPECT_EQ(pt::lock_events(), "RrWRwr");
  EXPECT_EQ(pt::lock_counts().write_acquires, 1u) << "the child's counts are its own";
}

// ---- the acquire hook ----

struct HookLog {
  // The counters are atomic because the hook runs on whichever thread is acquiring.
  std::atomic<int> calls{0};
  std::atomic<int> calls_holding{0};
  morva_lock_handle seen = nullptr;
};

// Asks the lock about the calling thread from inside the acquisition, which shows that the hold is
// in place before the hook runs and that the hook may call back into the lock.
int record_hook(morva_lock_handle lock, void* arg) {
  auto* log = static_cast<HookLog*>(arg);
  log->seen = lock;
  ++log->calls;
  if (tsp_lock_have_rdlock(lock) != 0) ++log->calls_holding;
  return 0;
}

// The call count goes 3 for the nested reads, 4 for the other thread and 5 for the write lock,
// then stays at 5.
TEST_F(LockTest, HookRunsInsideEveryAcquisition) {
  HookLog log;
  ASSERT_EQ(tsp_set_acquire_lock_hook(lock_, record_hook, &log), 1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tsp_lock_acquire_rdlock(lock_), 1);
  EXPECT_EQ(log.calls, 3) << "nested acquisitions run it too";
  EXPECT_EQ(log.calls_holding, 3) << "it runs with the hold already taken";
  EXPECT_EQ(log.seen, lock_);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tsp_lock_release_rdlock(lock_), 1);
  EXPECT_EQ(log.calls, 3) << "releases do not run it";

  std::thread([this] {
    tsp_lock_acquire_rdlock(lock_);
    tsp_lock_release_rdlock(lock_);
  }).join();
  EXPECT_EQ(log.calls, 4) << "every thread of the process";

  ASSERT_EQ(tsp_lock_acquire_wrlock(lock_), 1);
  EXPECT_EQ(log.calls, 5) << "the write lock too";
  ASSERT_EQ(tsp_lock_release_wrlock(lock_), 1);

  EXPECT_EQ(tsp_lock_acquire_rdlock(nullptr), 0);
  EXPECT_EQ(log.calls, 5) << "not for a refused acquisition";

  // `log` lives on this stack frame, so the hook is taken off before the test ends. The unchanged
  // count after one more acquisition shows that it is gone.
  ASSERT_EQ(tsp_set_acquire_lock_hook(lock_, nullptr, nullptr), 1);
  ASSERT_EQ(tsp_lock_acquire_rdlock(lock_), 1);
  ASSERT_EQ(tsp_lock_release_rdlock(lock_), 1);
  EXPECT_EQ(log.calls, 5);
}

// ---- across processes ----

// Two words that the writer changes together; a reader must never see them differ.
struct Pair {
  // volatile makes each access a real load or store, so the compiler cannot merge the writer's two
  // steps or reuse a reader's earlier value. Keeping the two words consistent is left to the lock
  // under test.
  volatile uint32_t a;
  volatile uint32_t b;
  std::atomic<uint32_t> torn;
  std::atomic<bool> written;  // the writer is done
};

// Readers of other processes and of the writer's own, entering all the time the writer writes.
TEST_F(LockTest, WriterExcludesReadersOfEveryProcess) {
  HangGuard guard(60);
  // Mapped shared and before the forks, so the children work on the same pages. With private
  // memory they would compare copies the writer never touches, and the test could not fail.
  void* mem =
      mmap(nullptr, sizeof(Pair), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* pair = new (mem) Pair{0, 0, {0}, {false}};

  // The readers read until the writer is done, so every write meets readers entering.
  constexpr int kRounds = 20000;
  // Ends a reader's loop even if `written` is never seen to be set.
  constexpr int kMostReads = 400000;
  // Reads both words under the lock, with a pause between them for the writer to fall into.
  auto read_rounds = [this, pair] {
    for (int i = 0; i < kMostReads && !pair->written.load(); ++i) {
      if (tsp_lock_acquire_rdlock(lock_) != 1) return 1;
      const uint32_t a = pair->a;
      // The empty statement claims to touch memory, so the compiler keeps the loop and the gap
      // between the two reads stays open.
      for (int spin = 0; spin < 50; ++spin) __asm__ volatile("" ::: "memory");
      if (pair->b != a) pair->torn.fetch_add(1);
      tsp_lock_release_rdlock(lock_);
    }
    return 0;
  };
  // The children are forked before the threads start, because a fork copies just the calling
  // thread and could catch a lock that another thread holds.
  std::vector<std::unique_ptr<Child>> processes;
  for (int r = 0; r < 3; ++r) {
    // Reports that it is up and then waits, so that all readers start together with the writer and
    // not while others are still being forked.
    processes.push_back(std::make_unique<Child>([&read_rounds](int in, int out) {
      say(out, 'g');
      hear(in, 10000);
      return read_rounds();
    }));
  }
  for (auto& r : processes) ASSERT_EQ(r->hear_within(5000), 'g');
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::atomic<int> thread_failures{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      thread_failures += read_rounds();
    });
  }
  for (auto& r : processes) r->tell('s');
  go = true;
  for (uint32_t i = 1; i <= kRounds; ++i) {
    ASSERT_EQ(tsp_lock_acquire_wrlock(lock_), 1);
    // In round 5, `a` becomes 5 while `b` is still 4 until the spin ends. A reader let in during
    // that gap sees 5 and 4 and counts a torn pair.
    pair->a = i;
    for (int spin = 0; spin < 50; ++spin) __asm__ volatile("" ::: "memory");
    pair->b = i;
    ASSERT_EQ(tsp_lock_release_wrlock(lock_), 1);
  }
  // Set after the last write, this lets the readers leave their loops. They must all have ended
  // before the mapping is removed below.
  pair->written = true;
  for (auto& t : threads) t.join();
  for (auto& r : processes) EXPECT_EQ(r->exit_status(30000), 0);
  EXPECT_EQ(thread_failures.load(), 0);
  EXPECT_EQ(pair->torn.load(), 0u);
  munmap(mem, sizeof(Pair));
}

TEST_F(LockTest, WaitingWriterHoldsOffNewReadersButNotNestedOnes) {
  HangGuard guard(20);
  ASSERT_EQ(tsp_lock_acquire_rdlock(lock_), 1);
  Child writer([this](int in, int out) {
    if (tsp_lock_acquire_wrlock(lock_) != 1) return 1;
    say(out, 'W');
    hear(in, 5000);
    return tsp_lock_release_wrlock(lock_) == 1 ? 0 : 2;
  });
  // Without this wait the nested reads might run before the writer has announced itself, and would
  // prove nothing.
  ASSERT_TRUE(writer_is(writer.pid(), 2000)) << "the writer is waiting for this reader";

  // Nested holds: neither blocks, however long the writer waits.
  EXPECT_EQ(tsp_lock_acquire_rdlock(lock_), 1);
  EXPECT_EQ(tsp_lock_acquire_rdlock(lock_), 1);
  EXPECT_EQ(tsp_lock_release_rdlock(lock_), 1);
  EXPECT_EQ(tsp_lock_release_rdlock(lock_), 1);

  // A new reader, in another thread, waits behind the writer.
  std::atomic<bool> got_in{false};
  std::thread late([&] {
    tsp_lock_acquire_rdlock(lock_);
    got_in = true;
    tsp_lock_release_rdlock(lock_);
  });
  usleep(50000);
  EXPECT_FALSE(got_in.load());
  EXPECT_EQ(writer.hear_within(0), 0);

  // Drops the outer hold, the last one in the writer's way. The writer must get in before the late
  // reader, which stays out until the 'x' lets the writer release.
  EXPECT_EQ(tsp_lock_release_rdlock(lock_), 1);
  EXPECT_EQ(writer.hear_within(2000), 'W');
  usleep(20000);
  EXPECT_FALSE(got_in.load()) << "a reader got in while the writer held the lock";
  writer.tell('x');
  late.join();
  EXPECT_TRUE(got_in.load());
  EXPECT_EQ(writer.exit_status(2000), 0);
}

// A reader process killed while holding the lock at some nesting depth.
class KilledReader : public LockTest, public ::testing::WithParamInterface<int> {};

TEST_P(KilledReader, IsReclaimedAndTheWriterProceedsWithin100ms) {
  HangGuard guard(20);
  const int depth = GetParam();
  // Sends its message when all holds are taken and then blocks in hear, so the kill finds it at
  // full depth.
  Child reader([this, depth](int in, int out) {
    for (int i = 0; i < depth; ++i) {
      if (tsp_lock_acquire_rdlock(lock_) != 1) return 1;
    }
    say(out, 'R');
    hear(in, 10000);
    return 0;
  });
  ASSERT_EQ(reader.hear_within(5000), 'R');
  // Nested holds share the thread's one slot, whatever the depth.
  EXPECT_EQ(slots_of(reader.pid()), 1);

  std::atomic<bool> writing{false};
  Clock::time_point acquired;
  // The writer is a thread of this process so that the reclaim shows up in this process's
  // counters; a child would count it for itself.
  std::thread writer([&] {
    if (tsp_lock_acquire_wrlock(lock_) != 1) return;
    acquired = Clock::now();
    writing = true;
    tsp_lock_release_wrlock(lock_);  // the write lock belongs to its thread
  });
  // The writer thread announces itself with this process's pid.
  ASSERT_TRUE(writer_is(getpid(), 2000));
  usleep(30000);
  EXPECT_FALSE(writing.load()) << "the writer got in past a live reader";

  // Not reaped yet: the dead reader is a zombie while the writer looks at it.
  const Clock::time_point killed = Clock::now();
  const pid_t dead = reader.pid();
  reader.kill_now();
  writer.join();
  ASSERT_TRUE(writing.load());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(acquired - killed).count();
  EXPECT_LT(ms, 100);
  EXPECT_EQ(slots_of(dead), 0);
  // One slot is reclaimed even at depth 40, so the dead reader's whole nesting goes in one step.
  EXPECT_EQ(pt::lock_counts().reclaimed_slots, 1u);
  EXPECT_EQ(pt::lock_counts().write_releases, 1u);
}

INSTANTIATE_TEST_SUITE_P(Depths, KilledReader, ::testing::Values(1, 3, 40));

TEST_F(LockTest, ReadersOfTheWritersOwnProcessAreExcludedToo) {
  HangGuard guard(20);
  // The reader thread has the same pid as the one in the writer word. It must still wait, so
  // holding the write lock has to be a matter of the thread and not of the process.
  ASSERT_EQ(tsp_lock_acquire_wrlock(lock_), 1);
  std::atomic<bool> got_in{false};
  std::thread reader([&] {
    tsp_lock_acquire_rdlock(lock_);
    got_in = true;
    tsp_lock_release_rdlock(lock_);
  });
  usleep(50000);
  EXPECT_FALSE(got_in.load());
  ASSERT_EQ(tsp_lock_release_wrlock(lock_), 1);
  reader.join();
  EXPECT_TRUE(got_in.load());
}

TEST_F(LockTest, SlotsFollowLiveThreads) {
  // The main thread may already have a slot, so the checks compare with this number and not with
  // zero.
  const int before = slots_of(getpid());
  std::vector<std::thread> threads;
  std::atomic<int> holding{0};
  std::atomic<bool> go{false};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      tsp_lock_acquire_rdlock(lock_);
      ++holding;
      while (!go.load()) usleep(1000);
      tsp_lock_release_rdlock(lock_);
    });
  }
  while (holding.load() < 4) usleep(1000);
  // All four threads are parked inside their holds at this point, so the count cannot change while
  // it is taken.
  EXPECT_EQ(slots_of(getpid()), before + 4) << "each reading thread has a slot of its own";
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(slots_of(getpid()), before) << "an ended thread's slot is free again";
  EXPECT_EQ(pt::lock_counts().read_acquires, 4u) << "ended threads' counts are kept";
  pt::reset();
  EXPECT_EQ(pt::lock_counts().read_acquires, 0u);
}

// Every free slot taken by a forged owner; a new reading thread must then reclaim the slots of
// processes that are gone (or whose pid now names another process) and is refused when all the
// owners live.
TEST_F(LockTest, FullSlotTableIsReclaimedFromDeadOwnersOrRefused) {
  // A child that has ended and been waited for leaves a pid that names no process, not even a
  // zombie.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const uint64_t my_start = morva::platform::lock::self_start();
  ASSERT_NE(my_start, 0u);
  // One kind of forged owner. The start value tells a live owner from a later process with the
  // same pid: my_start + 1 does not match this process and is reclaimed, while 1 stands for an
  // unknown start and leaves the slot to its live pid.
  struct Case {
    const char* what;
    pid_t pid;
    uint64_t start;
    bool reclaimed;
  };
  const Case cases[] = {
      {"owner ended", gone, 12345, true},
      {"pid reused by a later process", getpid(), my_start + 1, true},
      {"owner alive", getpid(), my_start, false},
      {"owner alive, start unknown", getpid(), 1, false},
  };
  // The test owns the segment, so the view shares its writable mapping.
  auto* block = const_cast<morva_lock_block*>(block_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pt::reset();
    std::vector<morva_lock_slot*> forged;
    // Pid 0 marks a free slot. Slots already in use are left alone and are not in `forged`, so the
    // reclaim count can be compared with its size.
    for (uint32_t i = 0; i < block->slot_count; ++i) {
      morva_lock_slot& s = block->slots[i];
      if (__atomic_load_n(&s.pid, __ATOMIC_SEQ_CST) != 0) continue;
      s.readers = 1;
      // The 64-bit start is kept as two 32-bit halves: 0x100000002 is stored as 1 and 2.
      s.start_hi = static_cast<uint32_t>(c.start >> 32);
      s.start_lo = static_cast<uint32_t>(c.start);
      // Stored last, because a non-zero pid is what marks the slot as taken; by then its other
      // fields are filled in.
      __atomic_store_n(&s.pid, static_cast<uint32_t>(c.pid), __ATOMIC_SEQ_CST);
      forged.push_back(&s);
    }
    int got = -1;
    int error = 0;
    // A new thread has no slot yet, so its first acquisition has to search the full table.
    std::thread([&] {
      errno = 0;
      got = tsp_lock_acquire_rdlock(lock_);
      error = errno;
      if (got == 1) tsp_lock_release_rdlock(lock_);
    }).join();
    EXPECT_EQ(got, c.reclaimed ? 1 : 0);
    if (!c.reclaimed) {
      EXPECT_EQ(error, EAGAIN);
    }
    // The whole table is swept at once: one acquisition reclaims all the forged slots, not just
    // the one it needs.
    EXPECT_EQ(pt::lock_counts().reclaimed_slots, c.reclaimed ? forged.size() : 0u);
    // Reclaimed slots no longer carry the forged pid and are skipped. After a refusal they still
    // do, and must be emptied so that the next case finds free slots to forge. The pid is cleared
    // last, as it is what frees the slot.
    for (morva_lock_slot* s : forged) {
      if (__atomic_load_n(&s->pid, __ATOMIC_SEQ_CST) == static_cast<uint32_t>(c.pid)) {
        s->readers = 0;
        __atomic_store_n(&s->pid, 0u, __ATOMIC_SEQ_CST);
      }
    }
  }
}

TEST_F(LockTest, EventLogCanBeSwitchedOff) {
  pt::log_rwlock_events(false);
  ASSERT_EQ(tsp_lock_acquire_rdlock(lock_), 1);
  ASSERT_EQ(tsp_lock_release_rdlock(lock_), 1);
  EXPECT_EQ(pt::lock_events(), "");
  EXPECT_EQ(pt::lock_counts().read_acquires, 1u) << "counts go on";
  // The reset also switches the event log back on, and the log then holds just the pair that
  // follows.
  pt::reset();
  ASSERT_EQ(tsp_lock_acquire_rdlock(lock_), 1);
  ASSERT_EQ(tsp_lock_release_rdlock(lock_), 1);
  EXPECT_EQ(pt::lock_events(), "Rr");
}

}  // namespace
