// The IPv4 RIB stand-in's lock and next-hop table, and the scheduling hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/ipv4/tarn.h"
#include "platform/sched/sched.h"
#include "platform/testing/platform_test.h"

namespace pt = morva::platform_test;

namespace {

// Tests an IPv4 next-hop table with its read lock, and the hooks that tell a long-running loop
// when to yield. Lock calls, yields and the test's own marks each append a letter to one shared
// event log, so a test can compare the order of calls as a string. The concurrency tests use real
// threads, with short sleeps that give a writer the chance to break in. The fixtures reset the
// platform on both sides of each test, so the log, the counters and the table start fresh.
class Ipv4Rib : public ::testing::Test {
 protected:
  void SetUp() override { pt::reset(); }
  void TearDown() override { pt::reset(); }
};

TEST_F(Ipv4Rib, ReadLockNestsAndIsLoggedInOrder) {
  EXPECT_EQ(tarn_acquire_rdlock(), 1);
  pt::record_lock_event('L');
  EXPECT_EQ(tarn_acquire_rdlock(), 1);
  EXPECT_EQ(tarn_release_rdlock(), 1);
  pt::record_lock_event('l');
  EXPECT_EQ(tarn_release_rdlock(), 1);
  // The lock writes T for an acquire and t for a release; L and l are the marks recorded by the
  // test. The string therefore proves the nesting as well as the order.
  EXPECT_EQ(pt::lock_events(), "TLTtlt");
  auto counts = pt::tarn_counts();
  EXPECT_EQ(counts.acquires, 2u);
  EXPECT_EQ(counts.releases, 2u);
}

TEST_F(Ipv4Rib, ReleaseWithoutHoldIsRefused) {
  EXPECT_EQ(tarn_release_rdlock(), 0);
  // The refused release is logged all the same, so the event string shows attempts and not only
  // successes.
  EXPECT_EQ(pt::lock_events(), "t");
}

TEST_F(Ipv4Rib, ReadHoldKeepsWritersOut) {
  const uint8_t addr[4] = {192, 0, 2, 1};
  const tarn_v4_resolution res = {9, {192, 0, 2, 254}};
  ASSERT_EQ(tarn_acquire_rdlock(), 1);
  std::atomic<bool> added{false};
  std::thread writer([&] {
    tarn_v4_add_nexthop(3, addr, &res);
    added = true;
  });
  // Gives the writer time to reach the lock. Without the wait, the flag could be false merely
  // because the thread had not started.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(added.load()) << "a writer got in while a reader held the lock";
  tarn_v4_resolution got = {};
  EXPECT_EQ(tarn_v4_resolve(3, addr, &got), 0);  // a nested read hold does not block
  // The hold must end before the join: the writer is waiting for it, so the opposite order would
  // hang.
  tarn_release_rdlock();
  writer.join();
  EXPECT_TRUE(added.load());
}

// Readers on several threads never see a next hop half replaced, and no writer gets in while
// one holds the lock: within a hold, a next hop read twice reads the same, and its interface and
// gateway always belong together.
TEST_F(Ipv4Rib, ReadersNeverSeeAWriteHalfDone) {
  const uint8_t a[4] = {10, 9, 0, 1};
  auto resolution = [](uint32_t n) {
    return tarn_v4_resolution{n, {10, 9, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}};
  };
  const tarn_v4_resolution first = resolution(0);
  ASSERT_EQ(tarn_v4_add_nexthop(7, a, &first), 1);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        tarn_acquire_rdlock();
        tarn_v4_resolution before = {}, after = {};
        tarn_v4_resolve(7, a, &before);
        std::this_thread::sleep_for(
            std::chrono::microseconds(20));  // room for a writer to break in
        tarn_v4_resolve(7, a, &after);
        tarn_release_rdlock();
        // Equal fields show that no writer came between the two reads; the last gateway byte
        // matching the low byte of the interface shows that both were written together.
        const bool whole = before.iod == after.iod &&
                           before.gateway[3] == static_cast<uint8_t>(before.iod) &&
                           std::memcmp(before.gateway, after.gateway, 4) == 0;
        torn += whole ? 0 : 1;
        ++reads;
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  uint32_t n = 0;
  // Ends after 300 ms or 20000 writes, whichever comes first. The cap also keeps n within the two
  // gateway bytes that encode it.
  while (std::chrono::steady_clock::now() < until && n < 20000) {
    const tarn_v4_resolution next = resolution(++n);
    ASSERT_EQ(tarn_v4_add_nexthop(7, a, &next), 1);
  }
  // Must be set before the joins, since the readers loop until they see it.
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_GT(reads.load(), 0u);
  EXPECT_GT(n, 10u);
  EXPECT_EQ(torn.load(), 0u) << "of " << reads.load() << " reads over " << n << " writes";
}

TEST_F(Ipv4Rib, NextHopTableAddResolveReplaceRemove) {
  const uint8_t a[4] = {10, 0, 0, 1};
  const uint8_t b[4] = {10, 0, 0, 2};
  tarn_v4_resolution r1 = {4, {10, 0, 0, 254}};
  tarn_v4_resolution r2 = {5, {10, 0, 1, 254}};
  ASSERT_EQ(tarn_v4_add_nexthop(1, a, &r1), 1);
  EXPECT_EQ(tarn_v4_add_nexthop(-1, a, &r1), 0) << "an IPv6 table id is not an IPv4 table";

  tarn_v4_resolution got = {};
  ASSERT_EQ(tarn_v4_resolve(1, a, &got), 1);
  EXPECT_EQ(got.iod, 4u);
  EXPECT_EQ(std::memcmp(got.gateway, r1.gateway, 4), 0);
  EXPECT_EQ(tarn_v4_resolve(1, b, &got), 0);
  EXPECT_EQ(tarn_v4_resolve(2, a, &got), 0) << "tables are kept apart";

  // Adding the same table and address again replaces the entry, so a single remove is enough to
  // make the address unresolvable.
  ASSERT_EQ(tarn_v4_add_nexthop(1, a, &r2), 1);
  ASSERT_EQ(tarn_v4_resolve(1, a, &got), 1);
  EXPECT_EQ(got.iod, 5u);
  EXPECT_EQ(tarn_v4_remove_nexthop(1, a), 1);
  EXPECT_EQ(tarn_v4_resolve(1, a, &got), 0);
}

TEST_F(Ipv4Rib, TableIsBounded) {
  tarn_v4_resolution r = {1, {0, 0, 0, 1}};
  for (uint32_t i = 0; i < TARN_V4_NEXTHOPS; ++i) {
    const uint8_t addr[4] = {10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    ASSERT_EQ(tarn_v4_add_nexthop(0, addr, &r), 1);
  }
  const uint8_t extra[4] = {10, 2, 0, 0};
  EXPECT_EQ(tarn_v4_add_nexthop(0, extra, &r), 0);
}

class Scheduling : public ::testing::Test {
 protected:
  void SetUp() override { pt::reset(); }
  void TearDown() override { pt::reset(); }
};

TEST_F(Scheduling, YieldsAfterABoundedNumberOfCalls) {
  int first = 0;
  // Remembers the first call that asks for a yield. It may come before the count is reached,
  // because an expired time slice asks as well.
  for (int i = 1; i <= TSP_YIELD_EVERY && first == 0; ++i) {
    if (tsp_should_sched_yield() != 0) first = i;
  }
  EXPECT_GT(first, 0);
  EXPECT_LE(first, TSP_YIELD_EVERY);
  tsp_sched_yield();
  EXPECT_EQ(tsp_should_sched_yield(), 0) << "a yield starts a new slice";
  EXPECT_EQ(pt::sched_counts().yields, 1u);
  EXPECT_EQ(pt::lock_events(), "Y");
}

TEST_F(Scheduling, YieldsAfterATimeSlice) {
  tsp_should_sched_yield();  // opens the slice
  // Waits two slices, so the slice opened above has run out before the next question is asked.
  std::this_thread::sleep_for(std::chrono::nanoseconds(2 * TSP_YIELD_SLICE_NS));
  int calls = 0;
  while (tsp_should_sched_yield() == 0) ++calls;
  // Far fewer calls than the count rule needs: the elapsed slice made the difference.
  EXPECT_LT(calls, 100);
}

TEST_F(Scheduling, StepsCanBeForcedForTests) {
  // Replaces the usual rule with a fixed step: the first two questions answer 0 and the third 1.
  // The before and after hooks have counters of their own.
  pt::sched_yield_every(3);
  EXPECT_EQ(tsp_should_sched_yield(), 0);
  EXPECT_EQ(tsp_should_sched_yield(), 0);
  EXPECT_EQ(tsp_should_sched_yield(), 1);
  tsp_before_yield();
  tsp_after_yield();
  auto c = pt::sched_counts();
  EXPECT_EQ(c.should_yield_asked, 3u);
  EXPECT_EQ(c.before_yield, 1u);
  EXPECT_EQ(c.after_yield, 1u);
}

}  // namespace
