// The store writes only under the RIB's write lock: a reader in another process holding the read
// lock holds off every change, and one guard around several changes keeps readers out of all of
// them.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "platform/lock/rwlock.h"
#include "support/forked_child.h"
#include "support/rib_fixture.h"

namespace morva::testing {
namespace {

using test::HangGuard;
using test::hear;
using test::say;
// A forked reader on the store's lock.
using Reader = test::ForkedChild;

class WriteLock : public RibFixture {};

TEST_F(WriteLock, ReaderInAnotherProcessHoldsOffAChange) {
  HangGuard hang(30);
  morva_lock_handle lock = store().lock();
  ASSERT_NE(lock, nullptr);
  Reader reader([lock](int in, int out) {
    if (tsp_lock_acquire_rdlock(lock) != 1) return 1;
    say(out, 'r');
    hear(in, 20000);
    tsp_lock_release_rdlock(lock);
    return 0;
  });
  ASSERT_EQ('r', reader.hear_within(5000));

  std::atomic<bool> done{false};
  std::thread writer([&] {
    add_route("2001:db8::/32");
    done = true;
  });
  usleep(100 * 1000);
  EXPECT_FALSE(done.load()) << "the route went in while a reader held the lock";
  store::Prefix p;
  ASSERT_TRUE(store::parse_prefix("2001:db8::/32", &p));
  reader.tell('x');
  writer.join();
  EXPECT_TRUE(done.load());
  EXPECT_NE(nullptr, store().find_route(default_table(), p));
}

TEST_F(WriteLock, OneGuardKeepsReadersOutOfSeveralChanges) {
  HangGuard hang(30);
  morva_lock_handle lock = store().lock();
  morva_pib* a = add_client("a");
  morva_rte* rte = add_route("2001:db8::/32");
  std::optional<store::Store::WriteGuard> guard;
  guard.emplace(store());
  ASSERT_NE(add_path(rte, a, "fe80::1", 1, 20, 0), nullptr);
  Reader reader([lock, rte](int, int out) {
    say(out, 'w');
    if (tsp_lock_acquire_rdlock(lock) != 1) return 1;
    // Both paths or none: the changes under one guard appear together.
    say(out, rte->best_count == 2 ? 'b' : 'h');
    tsp_lock_release_rdlock(lock);
    return 0;
  });
  ASSERT_EQ('w', reader.hear_within(5000));
  EXPECT_EQ(0, reader.hear_within(100)) << "a reader got in between two changes of one guard";
  ASSERT_NE(add_path(rte, a, "fe80::2", 2, 20, 0), nullptr);
  EXPECT_TRUE(store().write_locked()) << "the inner changes must not release the outer hold";
  guard.reset();
  EXPECT_FALSE(store().write_locked());
  EXPECT_EQ('b', reader.hear_within(5000));
}

TEST_F(WriteLock, AThreadHoldingTheReadLockHasItsChangesRefused) {
  HangGuard hang(30);
  morva_pib* a = add_client("a");
  morva_rte* rte = add_route("2001:db8::/32");
  ASSERT_EQ(1, tsp_lock_acquire_rdlock(store().lock()));
  {
    store::Store::WriteGuard guard(store());
    EXPECT_FALSE(guard.held());
    EXPECT_EQ(EDEADLK, errno);
    EXPECT_FALSE(store().write_locked());
    EXPECT_EQ(nullptr, add_route("2001:db9::/32"));
    EXPECT_EQ(nullptr, add_path(rte, a, "fe80::1", 1));
    EXPECT_EQ(nullptr, add_client("b"));
    EXPECT_FALSE(store().remove_client(a));
  }
  EXPECT_EQ(nullptr, add_route("2001:dba::/32")) << "refused without an outer guard too";
  ASSERT_EQ(1, tsp_lock_release_rdlock(store().lock()));

  EXPECT_EQ(0u, rte->paths);
  store::Prefix p;
  ASSERT_TRUE(store::parse_prefix("2001:db9::/32", &p));
  EXPECT_EQ(nullptr, store().find_route(default_table(), p));
  EXPECT_EQ(a, store().find_client("a"));
  EXPECT_NE(nullptr, add_path(rte, a, "fe80::1", 1)) << "writes again once the read hold is gone";
}


// A reader the writer evicted may still be in the middle of a record the store frees: the block
// is kept whole and not handed out again until the reader has left.
TEST_F(WriteLock, ABlockFreedUnderAnEvictedReaderIsNotReusedUntilItLeaves) {
  HangGuard hang(30);
  morva_lock_handle lock = store().lock();
  ASSERT_NE(lock, nullptr);
  constexpr uint32_t kBytes = 64;
  auto* block = static_cast<uint8_t*>(store().alloc_main(kBytes));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAB, kBytes);
  Reader reader([lock](int in, int out) {
    if (tsp_lock_acquire_rdlock(lock) != 1) return 1;
    say(out, 'r');
    hear(in, 20000);
    errno = 0;
    const int released = tsp_lock_release_rdlock(lock);
    say(out, released == 0 && errno == ECANCELED ? 'E' : '?');
    return 0;
  });
  ASSERT_EQ('r', reader.hear_within(5000));

  store().free_main(block, kBytes);  // waits out the stall bound, then evicts the reader
  EXPECT_EQ(tsp_lock_evicted_holds(lock), 1u);
  for (uint32_t i = 0; i < kBytes; ++i) ASSERT_EQ(block[i], 0xAB) << i;
  void* other = store().alloc_main(kBytes);
  EXPECT_NE(other, block) << "a block an evicted reader may be reading was handed out again";

  reader.tell('x');
  EXPECT_EQ('E', reader.hear_within(5000));
  EXPECT_EQ(reader.exit_status(5000), 0);
  EXPECT_EQ(tsp_lock_evicted_holds(lock), 0u);
  // The next write hold finds no evicted reader left: the block's room is back.
  void* first = store().alloc_main(kBytes);
  void* second = store().alloc_main(kBytes);
  EXPECT_TRUE(first == block || second == block);
  for (void* b : {other, first, second}) store().free_main(b, kBytes);
}

}  // namespace
}  // namespace morva::testing
