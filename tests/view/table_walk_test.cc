// Walks over every table and every client: each record handed over once, in table-id order for
// tables and list order for clients, under the reader lock, and a nonzero answer stops the walk.
#include <string>
#include <vector>

#include "platform/shm/shm.h"
#include "support/forked_child.h"
#include "view/view_fixture.h"

namespace morva::testing {
namespace {

class TableWalkTest : public ViewTest {};

std::vector<uint32_t> table_ids(int stop_after = 0) {
  struct Walk {
    std::vector<uint32_t> ids;
    int stop_after;
  } walk{{}, stop_after};
  EXPECT_EQ(morva_get_each_tib(
                [](morva_tib* tib, void* arg) {
                  auto* w = static_cast<Walk*>(arg);
                  EXPECT_EQ(morva_have_rdlock_inline(), 1);
                  w->ids.push_back(tib->table_id);
                  return int(w->stop_after && int(w->ids.size()) == w->stop_after);
                },
                &walk),
            1);
  return walk.ids;
}

std::vector<std::string> client_names(int stop_after = 0) {
  struct Walk {
    std::vector<std::string> names;
    int stop_after;
  } walk{{}, stop_after};
  EXPECT_EQ(morva_get_each_pib(
                [](morva_pib* pib, void* arg) {
                  auto* w = static_cast<Walk*>(arg);
                  EXPECT_EQ(morva_have_rdlock_inline(), 1);
                  w->names.emplace_back(pib->name);
                  return int(w->stop_after && int(w->names.size()) == w->stop_after);
                },
                &walk),
            1);
  return walk.names;
}

TEST_F(TableWalkTest, RefusesBeforeStartAndWithoutVisitor) {
  auto visitor = [](morva_tib*, void*) { return 0; };
  EXPECT_EQ(morva_get_each_tib(visitor, nullptr), 0);
  EXPECT_EQ(morva_get_each_pib([](morva_pib*, void*) { return 0; }, nullptr), 0);
  start();
  EXPECT_EQ(morva_get_each_tib(nullptr, nullptr), 0);
  EXPECT_EQ(morva_get_each_pib(nullptr, nullptr), 0);
}

TEST_F(TableWalkTest, NoClientsNoVisit) {
  start();
  EXPECT_TRUE(client_names().empty());
}

TEST_F(TableWalkTest, TablesInIdOrderAndStopOnRequest) {
  // Added out of order, and one id with the top bit clear that sorts before the default table.
  add_table(0x80000007u, "seven");
  add_table(5, "five", "red");
  add_table(0x80000003u, "three");
  start();
  EXPECT_EQ(table_ids(), (std::vector<uint32_t>{5, kDefaultTableId, 0x80000003u, 0x80000007u}));
  EXPECT_EQ(table_ids(2), (std::vector<uint32_t>{5, kDefaultTableId}));
  EXPECT_EQ(morva_have_rdlock_inline(), 0);
}

TEST_F(TableWalkTest, ClientsInListOrderAndStopOnRequest) {
  add_client("static", 2);
  add_client("igp", 3);
  add_client("bgp", 4);
  start();
  // The store appends each new client to the list.
  EXPECT_EQ(client_names(), (std::vector<std::string>{"static", "igp", "bgp"}));
  EXPECT_EQ(client_names(1), (std::vector<std::string>{"static"}));
}

// A table tree whose links are torn into a circle (a leaf's empty left link pointed back at its
// parent) still walks to its end, each table once.
TEST_F(TableWalkTest, ATableTreeTornIntoACircleEnds) {
  test::HangGuard hang(20);
  add_table(5, "five");
  add_table(7, "seven");
  start();
  auto links_of = [](morva_tib* tib) {
    return reinterpret_cast<morva_ravl_links*>(reinterpret_cast<unsigned char*>(tib) +
                                               MORVA_TIB_RAVL_LINKS_OFFSET);
  };
  const std::vector<uint32_t> ids = table_ids();
  ASSERT_EQ(ids.size(), 3u);
  // Three records: the middle one is the root, the others its leaves.
  morva_tib* root = morva_get_tib_by_tid(ids[1]);
  morva_tib* right = morva_get_tib_by_tid(ids[2]);
  ASSERT_EQ(links_of(root)->right, morva_ptr_link(right));
  ASSERT_EQ(links_of(right)->left, 0u);
  links_of(right)->left = morva_ptr_link(root);
  const std::vector<uint32_t> torn = table_ids();
  links_of(right)->left = 0;
  EXPECT_EQ(torn, ids);
}

// A client list torn into a circle (the last client's link pointed back at the first), as a
// reader whose hold was evicted may find it, still ends: at most as many clients as the PIB
// segment has room for.  (The visitor gives up at 100000, so an unbounded walk fails here.)
TEST_F(TableWalkTest, AClientListTornIntoACircleEnds) {
  morva_pib* first = add_client("static", 2);
  morva_pib* last = add_client("bgp", 4);
  start();
  const morva_link saved = last->next;
  last->next = morva_pib_next_link(first);
  const std::vector<std::string> names = client_names(100000);
  last->next = saved;
  uint32_t pib_bytes = 0;
  ASSERT_EQ(sm_get_info(MORVA_SHM_PIB_NAME, nullptr, &pib_bytes), 0u);
  EXPECT_GT(names.size(), 2u);
  EXPECT_LE(names.size(), pib_bytes / sizeof(morva_pib));
}

}  // namespace
}  // namespace morva::testing
