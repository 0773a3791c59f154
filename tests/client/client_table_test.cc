// The client handle table: lowest-slot semantics, the full table, duplicates, freed slots.
#include "client/client_table.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Works straight on the library's global table without starting the library. Clearing it on both
// sides keeps entries from leaking between tests, and an all-zero table is an empty one because
// client 0 marks a free slot.
class ClientTable : public ::testing::Test {
 protected:
  void SetUp() override { memset(morva_lib_priv.clients, 0, sizeof morva_lib_priv.clients); }
  void TearDown() override { memset(morva_lib_priv.clients, 0, sizeof morva_lib_priv.clients); }

  // Distinct links 536 apart, none of them 0, so even Client(0) cannot be confused with a free
  // slot.
  static morva_link Client(int i) { return 0x30000000u + 536u * static_cast<uint32_t>(i); }

  // On an empty table client i lands in slot i with handle 100 + i, which is where expected values
  // such as 102 for Client(2) come from.
  static void Fill(int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(morva_client_add(Client(i), 100 + i), 0);
  }
};

TEST_F(ClientTable, UnknownClientAndNullAddressHaveNoHandle) {
  EXPECT_EQ(morva_client_handle(Client(1)), MORVA_NO_HANDLE);
  EXPECT_EQ(morva_client_handle(0), MORVA_NO_HANDLE);
  Fill(3);
  // Free slots hold 0; they must never be mistaken for a client.
  EXPECT_EQ(morva_client_handle(0), MORVA_NO_HANDLE);
  EXPECT_EQ(morva_client_handle(Client(7)), MORVA_NO_HANDLE);
  EXPECT_EQ(morva_client_handle(Client(2)), 102u);
}

TEST_F(ClientTable, ThirtyThirdAddIsRefusedAndChangesNothing) {
  Fill(MORVA_CLIENT_SLOTS);
  morva_client_slot before[MORVA_CLIENT_SLOTS];
  memcpy(before, morva_lib_priv.clients, sizeof before);
  EXPECT_EQ(morva_client_add(Client(40), 140), ENOSPC);
  // Pins the number because the registration trace prints it: the full-table test there looks for
  // "err: 28".
  EXPECT_EQ(ENOSPC, 28);
  EXPECT_EQ(memcmp(before, morva_lib_priv.clients, sizeof before), 0);
  EXPECT_EQ(morva_client_handle(Client(40)), MORVA_NO_HANDLE);
  EXPECT_EQ(morva_client_handle(Client(31)), 131u);
}

TEST_F(ClientTable, RemoveFreesTheSlotAndTheLowestFreeSlotIsReused) {
  Fill(5);
  // Freed in the order 3, 1, so a table that reused the slot freed first would put the next client
  // in slot 3 instead of 1.
  EXPECT_EQ(morva_client_remove(Client(3)), 103u);
  EXPECT_EQ(morva_client_remove(Client(1)), 101u);
  EXPECT_EQ(morva_lib_priv.clients[1].client, 0u);
  EXPECT_EQ(morva_lib_priv.clients[1].mts_handle, MORVA_NO_HANDLE);
  EXPECT_EQ(morva_client_handle(Client(3)), MORVA_NO_HANDLE);

  ASSERT_EQ(morva_client_add(Client(9), 109), 0);
  EXPECT_EQ(morva_lib_priv.clients[1].client, Client(9));
  ASSERT_EQ(morva_client_add(Client(10), 110), 0);
  EXPECT_EQ(morva_lib_priv.clients[3].client, Client(10));
  // Both gaps are filled again by now, so this client goes behind the original five, in slot 5.
  ASSERT_EQ(morva_client_add(Client(11), 111), 0);
  EXPECT_EQ(morva_lib_priv.clients[5].client, Client(11));
}

TEST_F(ClientTable, DuplicateClientResolvesToTheLowerSlotUntilRemoved) {
  ASSERT_EQ(morva_client_add(Client(1), 11), 0);
  ASSERT_EQ(morva_client_add(Client(2), 22), 0);
  // Adding does not look for an existing entry: slots 0, 1 and 2 now hold handles 11, 22 and 33,
  // with Client(1) in the first and last. Each removal takes out just one of them.
  ASSERT_EQ(morva_client_add(Client(1), 33), 0);
  EXPECT_EQ(morva_client_handle(Client(1)), 11u);
  EXPECT_EQ(morva_client_remove(Client(1)), 11u);
  EXPECT_EQ(morva_client_handle(Client(1)), 33u);
  EXPECT_EQ(morva_lib_priv.clients[2].client, Client(1));
  EXPECT_EQ(morva_client_remove(Client(1)), 33u);
  EXPECT_EQ(morva_client_handle(Client(1)), MORVA_NO_HANDLE);
}

TEST_F(ClientTable, RemovingAnAbsentClientChangesNothing) {
  Fill(4);
  morva_client_slot before[MORVA_CLIENT_SLOTS];
  memcpy(before, morva_lib_priv.clients, sizeof before);
  EXPECT_EQ(morva_client_remove(Client(8)), MORVA_NO_HANDLE);
  EXPECT_EQ(morva_client_remove(0), MORVA_NO_HANDLE);
  // Starts as true so that the false below proves the call wrote it.
  bool found = true;
  // The _locked form is called with the table lock already held; its found result tells an absent
  // client apart without relying on the returned handle.
  morva_client_table_lock();
  EXPECT_EQ(morva_client_remove_locked(Client(8), &found), MORVA_NO_HANDLE);
  morva_client_table_unlock();
  EXPECT_FALSE(found);
  EXPECT_EQ(memcmp(before, morva_lib_priv.clients, sizeof before), 0);
}

// Adds and removes from several threads at once keep every client's own handle.
TEST_F(ClientTable, ConcurrentAddsAndRemovesKeepPairsIntact) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<int> failed_adds(kThreads, 0);  // 16 clients at most: the table always has room
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches, &failed_adds] {
      for (int r = 0; r < kRounds; ++r) {
        // Each thread cycles through four clients of its own: thread 0 uses 1 to 4, thread 3 uses
        // 13 to 16. No two threads touch the same client, so a wrong handle can only come from
        // interference inside the table.
        const morva_link c = Client(t * 4 + r % 4 + 1);
        // Derived from the client, so a handle paired with the wrong client never equals the
        // expected one.
        const uint32_t h = c ^ 0x5A5A5A5Au;
        if (morva_client_add(c, h) != 0) {
          ++failed_adds[t];
          continue;
        }
        if (morva_client_handle(c) != h) ++mismatches[t];
        if (morva_client_remove(c) != h) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    EXPECT_EQ(failed_adds[t], 0) << "thread " << t;
  }
  // Read without the lock, which is fine only because all threads have been joined. Every
  // successful add was paired with a remove, so no slot may stay taken.
  for (const auto& slot : morva_lib_priv.clients) EXPECT_EQ(slot.client, 0u);
}

}  // namespace
