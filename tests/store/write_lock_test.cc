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

}  // namespace
}  // namespace morva::testing
