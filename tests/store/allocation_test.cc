// Record allocation: sizes, reuse, growth of the main segment, and removal giving back every
// record it took.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/shm/shm.h"
#include "store/segment_alloc.h"
#include "support/rib_fixture.h"

namespace morva::testing {
namespace {

class Allocation : public RibFixture {};

TEST_F(Allocation, BlocksAreAlignedZeroedAndReusedBySize) {
  struct Case {
    uint32_t bytes;
    uint32_t rounded;
  } cases[] = {{1, 8}, {8, 8}, {9, 16}, {28, 32}, {104, 104}, {2048, 2048}, {5000, 5000}};
  // Sizes round up to a multiple of 8, so 9 becomes 16 and 28 becomes 32, while 5000 is 625 times
  // 8 and stays as it is.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(c.rounded, store::SegmentAllocator::rounded(c.bytes));
    // The counter works in rounded sizes: a request for 9 bytes adds 16, and freeing it with the
    // same 9 must take 16 away again. The caller has to pass the size it allocated with.
    const uint64_t before = store().main_stats().bytes_in_use;
    auto* block = static_cast<uint8_t*>(store().alloc_main(c.bytes));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % 8);
    EXPECT_EQ(before + c.rounded, store().main_stats().bytes_in_use);
    for (uint32_t i = 0; i < c.bytes; ++i) ASSERT_EQ(0, block[i]) << i;
    // Dirties the whole block so that the zero check after reuse proves something; without it,
    // memory that was never written would pass as well.
    std::memset(block, 0xEE, c.bytes);
    store().free_main(block, c.bytes);
    EXPECT_EQ(before, store().main_stats().bytes_in_use);
    auto* again = static_cast<uint8_t*>(store().alloc_main(c.bytes));
    EXPECT_EQ(block, again) << "a freed block of the same size is reused";
    for (uint32_t i = 0; i < c.bytes; ++i) ASSERT_EQ(0, again[i]) << "reused blocks are zeroed";
    store().free_main(again, c.bytes);
  }
  // A request for nothing gets null, not a block of the smallest size.
  EXPECT_EQ(nullptr, store().alloc_main(0));
}

TEST_F(Allocation, MainSegmentGrowsWhenItRunsOutAndOldRecordsStay) {
  // Both values are taken before any route exists, so the comparisons after the loop show that the
  // growth came from the loop.
  const uintptr_t first_end = store().main_stats().mapped_end;
  const uint64_t grows = store().main_stats().grow_count;
  morva_pib* a = add_client("a");
  std::vector<morva_rte*> routes;
  // About 1.5 MiB of routes and paths against a 1 MiB initial segment.
  for (int i = 0; i < 6000; ++i) {
    char prefix[64];
    // The two groups together encode i, so every prefix is distinct: i = 300 gives
    // 2001:db8:1:2c::/64, from 300 / 256 = 1 and 300 % 256 = 44.
    std::snprintf(prefix, sizeof prefix, "2001:db8:%x:%x::/64", i / 256, i % 256);
    morva_rte* rte = add_route(prefix);
    ASSERT_NE(rte, nullptr) << prefix;
    // The loop index is stored as the path's interface number, which lets the later check tell
    // whether each route still leads to its own path after the segment has grown.
    ASSERT_NE(add_path(rte, a, "fe80::1", static_cast<uint32_t>(i)), nullptr);
    routes.push_back(rte);
  }
  EXPECT_GT(store().main_stats().grow_count, grows);
  EXPECT_GT(store().main_stats().mapped_end, first_end);
  // Records on both sides of the old end are whole and inside the segment.
  for (size_t i = 0; i < routes.size(); ++i) {
    const auto* nh = morva_link_to<morva_nh>(routes[i]->paths);
    ASSERT_NE(nh, nullptr);
    // Follows links from route to path to next-hop info. The routes were kept as plain pointers
    // across the growth, so this also requires that growing does not move records.
    ASSERT_EQ(i, morva_link_to<morva_nh_info>(nh->nh_info)->iod);
    ASSERT_EQ(0u, sm_in_range(store().main_handle(), routes[i], MORVA_RTE_SIZE));
  }
  uint32_t unused = 0, size = 0;
  ASSERT_EQ(0u, sm_get_info(MORVA_SHM_MAIN_NAME, &unused, &size));
  // Another process learns the size through sm_get_info, not from this store's counters. If growth
  // updated only the latter, clients would stop short of the newest records.
  EXPECT_GE(reinterpret_cast<uintptr_t>(store().main_root()) + size,
            store().main_stats().mapped_end)
      << "the size other processes see covers what the store uses";
}

TEST_F(Allocation, RemovalGivesBackEveryRecord) {
  // auto makes a copy, so this is a snapshot and does not change with the store.
  const auto baseline = store().main_stats();
  const auto pib_baseline = store().pib_stats();

  morva_tib* red = add_table(0x80000007u, "base", "red");
  morva_pib* ospf = add_client("ospf");
  morva_pib* mrib = add_client("mrib", 0, MORVA_PIB_FLAG_MULTICAST);
  morva_pib* bgp = add_client("bgp");
  for (morva_tib* tib : {default_table(), red}) {
    for (int i = 0; i < 20; ++i) {
      const std::string prefix = "2001:db8:" + std::to_string(i) + "::/48";
      morva_rte* rte = add_route(tib, prefix.c_str());
      // The metric runs through 0, 1 and 2 against the second path's fixed 1, so across the routes
      // this path sorts before it, ties with it or sorts after it. Removal thus meets lists of
      // different orders.
      add_path(rte, ospf, "fe80::1", 1, 110, static_cast<uint32_t>(i % 3));
      add_path(rte, ospf, "fe80::2", 2, 110, 1);
      add_path(rte, mrib, "fe80::3", 3);
      morva_nh* nh = add_recursive_path(rte, bgp, "2001:db8:ffff::1", tib->table_id);
      // Labels, extended attributes and route attributes are further records hanging off the path
      // or the contribution. Removing a client has to free them too, or the final counts stay
      // above the baseline.
      store().set_path_nhlfe(nh, "\x01\x02", 2);
      const uint8_t v[] = {9, 9, 9};
      store().set_path_ext_attr(nh, store().new_tlv(1, v, 3));
      store().set_route_attrs(store().find_contribution(rte, store().find_nib(bgp, tib->table_id)),
                              store().new_tlv(16, v, 3), store().new_tlv(30, v, 2));
    }
  }
  resolve("2001:db8:ffff::1", "fe80::9", 9);
  // No client has a path on this leaf, so removing the clients does not take it away; it needs its
  // own remove_route below.
  store().add_empty_leaf(default_table(), store::Prefix{});

  // Clients first: their paths, contributions and blocks go, and routes left empty with them.
  ASSERT_TRUE(store().remove_client(ospf));
  ASSERT_TRUE(store().remove_client(mrib));
  // Two of the three clients are gone, yet each of the 20 routes still has its bgp path, so none
  // may be removed.
  EXPECT_EQ(20u, red->route_count) << "bgp still holds every route";
  ASSERT_TRUE(store().remove_client(bgp));
  EXPECT_EQ(0u, red->route_count);
  // The client records are counted in the PIB segment, apart from the routes, and must be back at
  // their own baseline once the last client is gone.
  EXPECT_EQ(pib_baseline.blocks_in_use, store().pib_stats().blocks_in_use);

  for (uint32_t table : {kDefaultTableId, 0x80000007u}) {
    uint8_t addr[16];
    ASSERT_TRUE(store::parse_address("2001:db8:ffff::1", addr));
    // The entry tracking the recursive next hop stays after the paths using it are gone. There is
    // one for each table and each must be removed by itself before the counts can match.
    EXPECT_TRUE(store().remove_rnh_entry(store().rnh_entry_for(table, addr)));
  }
  ASSERT_TRUE(store().remove_table(0x80000007u));
  ASSERT_TRUE(store().remove_route(default_table(), store::Prefix{}));
  // Blocks and bytes are both compared because a record freed with the wrong size would keep the
  // block count right and leave the byte count off.
  EXPECT_EQ(baseline.blocks_in_use, store().main_stats().blocks_in_use);
  EXPECT_EQ(baseline.bytes_in_use, store().main_stats().bytes_in_use);
}

TEST_F(Allocation, RemovingATableTakesItsRoutesAndBlocksWithIt) {
  const auto baseline = store().main_stats();
  morva_tib* red = add_table(0x80000007u, "base", "red");
  morva_pib* a = add_client("a");
  morva_pib* m = add_client("m", 0, MORVA_PIB_FLAG_MULTICAST);
  for (int i = 0; i < 10; ++i) {
    morva_rte* rte = add_route(red, ("2001:db8:" + std::to_string(i) + "::/48").c_str());
    add_path(rte, a, "fe80::1", 1);
    add_path(rte, m, "fe80::2", 2);
  }
  // The clients stay registered here, unlike in the test above, so the table's removal itself has
  // to free their paths and their blocks for that table.
  ASSERT_TRUE(store().remove_table(0x80000007u));
  // A block left behind would still name a table that no longer exists, and the client would find
  // it on the next lookup.
  EXPECT_EQ(nullptr, store().find_nib(a, 0x80000007u));
  EXPECT_EQ(nullptr, store().find_nib(m, 0x80000007u));
  EXPECT_EQ(baseline.blocks_in_use, store().main_stats().blocks_in_use);
}


// ---- freed blocks kept from evicted readers ----

// A window of its own for an allocator that never grows: 64 blocks of 64 bytes, below 4 GiB so
// that blocks have links.
class FullWindow : public ::testing::Test {
 protected:
  static constexpr uintptr_t kAt = 0x70000000u;
  static constexpr uint32_t kBytes = 4096;
  static constexpr uint32_t kBlock = 64;

  void SetUp() override {
    void* at = mmap(reinterpret_cast<void*>(kAt), kBytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // The flag asks the kernel to fail rather than replace an existing mapping. A kernel that does
    // not know it may treat the address as a hint and map elsewhere, so the result is compared
    // with the address and not just with MAP_FAILED.
    if (at != reinterpret_cast<void*>(kAt)) GTEST_SKIP() << "address 0x70000000 is taken";
    alloc_.init(kAt, kAt + kBytes, nullptr, nullptr);
    // Takes every block, so that from here on an allocation can succeed only by reusing a freed
    // one. The tests rely on this to tell held blocks from released ones.
    for (void* b = alloc_.alloc(kBlock); b != nullptr; b = alloc_.alloc(kBlock)) {
      std::memset(b, 0xAB, kBlock);
      blocks_.push_back(b);
    }
    // 4096 / 64 = 64 blocks: the allocator keeps no header of its own inside the window.
    ASSERT_EQ(blocks_.size(), kBytes / kBlock);
  }
  void TearDown() override { munmap(reinterpret_cast<void*>(kAt), kBytes); }

  // Detects any write to a freed block, including a free-list link stored inside it or zeroing
  // done at free time instead of at allocation.
  static bool untouched(const void* block) {
    const auto* bytes = static_cast<const uint8_t*>(block);
    for (uint32_t i = 0; i < kBlock; ++i) {
      if (bytes[i] != 0xAB) return false;
    }
    return true;
  }

  store::SegmentAllocator alloc_;
  std::vector<void*> blocks_;
};

// What the next write hold sees once a block was freed under an evicted reader (at t = 1000 ms,
// bound 500 ms), and whether the full window has the block's room again then.
TEST_F(FullWindow, FreedBlocksWaitForEvictedReadersThenTheRoomComesBack) {
  struct Case {
    const char* what;
    bool evicted_reader;
    uint64_t now_ms;
    bool room_back;
  } cases[] = {
      {"the evicted reader is still out, within the bound", true, 1499, false},
      {"no evicted reader is left", false, 1100, true},
      {"the bound has passed", true, 1500, true},
  };
  void* freed = blocks_[5];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reporting no evicted readers first ends whatever the previous case left, so the next line
    // starts a new quarantine with its time at 1000.
    alloc_.hold_freed_blocks(false, 0, 500);
    alloc_.hold_freed_blocks(true, 1000, 500);
    alloc_.free(freed, kBlock);
    EXPECT_TRUE(untouched(freed)) << "a reader in the middle of it reads the old record";
    // The window is full and the only freed block is held, so there is nothing to hand out.
    EXPECT_EQ(alloc_.alloc(kBlock), nullptr) << "the freed block was handed out again at once";
    EXPECT_EQ(alloc_.quarantined_blocks(), 1u);
    alloc_.hold_freed_blocks(c.evicted_reader, c.now_ms, 500);
    void* again = alloc_.alloc(kBlock);
    EXPECT_EQ(again, c.room_back ? freed : nullptr);
    if (again == nullptr) {
      // In the case where the block was still held, the readers are now reported gone. Taking the
      // block back leaves the window full again for the next case.
      alloc_.hold_freed_blocks(false, c.now_ms, 500);
      ASSERT_EQ(alloc_.alloc(kBlock), freed);
    }
    // An allocated block comes back zeroed, so the pattern has to be restored before the next case
    // can check it.
    std::memset(freed, 0xAB, kBlock);
  }
}

// Past the bound, blocks freed while the same readers are still out are reused at once; the next
// eviction starts a quarantine of its own.
TEST_F(FullWindow, AfterTheBoundFreesAreReusedUntilTheEvictedReadersAreGone) {
  alloc_.hold_freed_blocks(true, 1000, 500);
  // 600 ms after the eviction the 500 ms bound is over, although the readers are still reported.
  // The free that follows is therefore not held.
  alloc_.hold_freed_blocks(true, 1600, 500);
  alloc_.free(blocks_[1], kBlock);
  EXPECT_EQ(alloc_.alloc(kBlock), blocks_[1]);
  // The report without readers is what resets the state. The eviction at 1800 then gets a full
  // bound of its own instead of counting from 1000.
  alloc_.hold_freed_blocks(false, 1700, 500);
  alloc_.hold_freed_blocks(true, 1800, 500);
  alloc_.free(blocks_[2], kBlock);
  EXPECT_EQ(alloc_.alloc(kBlock), nullptr);
}

// A quarantine keeps at most its cap of freed room: the free that would pass it ends the
// quarantine, and every held block is room again at once.
TEST_F(FullWindow, AQuarantinePastItsCapEndsAndTheRoomComesBack) {
  // The cap is 128 bytes. Two freed blocks fill it exactly and are still held; the third would
  // make 192 and ends the quarantine.
  alloc_.set_quarantine_cap(2 * kBlock);
  alloc_.hold_freed_blocks(true, 1000, 500);
  alloc_.free(blocks_[1], kBlock);
  alloc_.free(blocks_[2], kBlock);
  EXPECT_EQ(alloc_.quarantined_blocks(), 2u);
  EXPECT_EQ(alloc_.alloc(kBlock), nullptr);
  alloc_.free(blocks_[3], kBlock);
  EXPECT_EQ(alloc_.quarantined_blocks(), 0u);
  int reused = 0;
  while (alloc_.alloc(kBlock) != nullptr) ++reused;
  // The third block counts as well: the free that ended the quarantine is not itself held back.
  EXPECT_EQ(reused, 3);
}

}  // namespace
}  // namespace morva::testing
