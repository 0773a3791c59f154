// Tables by id and by name, a client's blocks, the contribution that holds a path, client names
// and types, and the PIB lookup by name.
#include <cstring>
#include <thread>

#include "view/view_fixture.h"

namespace morva::testing {
namespace {

TEST(TableIdCompare, OrdersUnsigned) {
  struct Case {
    uint32_t a, b;
    int expected;
  };
  for (const Case& c : {Case{7, 5, 1}, Case{5, 7, 2}, Case{9, 9, 0}, Case{0x80000000u, 1, 1},
                        Case{1, 0xFFFFFFFFu, 2}}) {
    EXPECT_EQ(morva_tib_ravl_compare(&c.a, &c.b), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(TableStateNames, NamesEveryStateAndUnknownBeyond) {
  const char* expected[] = {"INVALID",        "UP",     "DOWN PENDING", "PURGING", "DOWN",
                            "DELETE PENDING", "DELETED"};
  for (uint32_t state = 0; state < 7; ++state) {
    EXPECT_STREQ(u6tib_state2str(state), expected[state]);
  }
  EXPECT_STREQ(u6tib_state2str(7), "UNKNOWN");
  EXPECT_STREQ(u6tib_state2str(0xFFFFFFFFu), "UNKNOWN");
}

TEST(DefaultNames, AreTheDefaultContextAndTable) {
  EXPECT_STREQ(morva_def_rctxt_name, "default");
  EXPECT_STREQ(morva_def_table_name, "base");
}

using TableLookupTest = ViewTest;

TEST_F(TableLookupTest, NothingIsFoundBeforeStartUp) {
  EXPECT_EQ(morva_get_tib_by_tid(kDefaultTableId), nullptr);
  EXPECT_EQ(morva_get_tib_by_name("default", "base"), nullptr);
  add_client("ospf");
  EXPECT_EQ(morva_get_pib("ospf"), nullptr);
}

TEST_F(TableLookupTest, TableById) {
  morva_tib* five = add_table(5, "five");
  start();
  EXPECT_EQ(morva_get_tib_by_tid(5), five);
  EXPECT_EQ(morva_get_tib_by_tid(kDefaultTableId), default_table());
  EXPECT_EQ(morva_get_tib_by_tid(6), nullptr);
}

// A reader keeps the table it found last; every change to the set of tables must show at the next
// lookup, including a table made again under an id that was looked up and missed or removed.
TEST_F(TableLookupTest, TableByIdSeesTablesAddedAndRemovedBetweenLookups) {
  morva_tib* five = add_table(5, "five");
  start();
  EXPECT_EQ(morva_get_tib_by_tid(5), five);
  EXPECT_EQ(morva_get_tib_by_tid(6), nullptr);

  morva_tib* six = add_table(6, "six");
  ASSERT_NE(six, nullptr);
  EXPECT_EQ(morva_get_tib_by_tid(6), six);
  EXPECT_EQ(morva_get_tib_by_tid(5), five);

  {
    auto guard = write_guard();
    ASSERT_TRUE(store().remove_table(5));
  }
  EXPECT_EQ(morva_get_tib_by_tid(5), nullptr);
  EXPECT_EQ(morva_get_tib_by_tid(6), six);

  EXPECT_EQ(morva_get_tib_by_tid(6), six);
  {
    auto guard = write_guard();
    ASSERT_TRUE(store().remove_table(6));
  }
  morva_tib* again = add_table(6, "six again");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(morva_get_tib_by_tid(6), again);
  EXPECT_STREQ(morva_get_tib_by_tid(6)->table_name, "six again");
}

// A reader started again against a RIB made anew keeps nothing of the old one, even where the new
// table tree sits at the same fixed address and has seen as many changes.
TEST_F(TableLookupTest, TablesByIdAndByNameAfterStartingAgainOnANewRib) {
  morva_tib* old_five = add_table(5, "five");
  start();
  EXPECT_EQ(morva_get_tib_by_tid(5), old_five);
  EXPECT_EQ(morva_get_tib_by_name("default", "five"), old_five);

  ASSERT_TRUE(make_rib_anew());
  add_route("2001:db8::/32");  // so that the new table 5 is made elsewhere
  morva_tib* new_five = add_table(5, "five");
  ASSERT_NE(new_five, old_five) << "the fixture must put the new table elsewhere";
  start();
  EXPECT_EQ(morva_get_tib_by_tid(5), new_five);
  EXPECT_EQ(morva_get_tib_by_name("default", "five"), new_five);
}

// Each thread keeps its own last table: another thread's lookups of other ids do not disturb it.
TEST_F(TableLookupTest, TableByIdAnswersEachThreadForItself) {
  morva_tib* five = add_table(5, "five");
  morva_tib* six = add_table(6, "six");
  start();
  EXPECT_EQ(morva_get_tib_by_tid(5), five);
  morva_tib* seen_there = nullptr;
  std::thread other([&] { seen_there = morva_get_tib_by_tid(6); });
  other.join();
  EXPECT_EQ(seen_there, six);
  EXPECT_EQ(morva_get_tib_by_tid(5), five);
}

TEST_F(TableLookupTest, TableByNameTakesTheFirstMatchOfBothNamesInIdOrder) {
  add_table(3, "blue", "red");
  morva_tib* want = add_table(9, "green", "red");
  add_table(12, "green", "red");
  start();
  ReadLock lock;
  EXPECT_EQ(morva_get_tib_by_name("red", "green"), want);
  EXPECT_EQ(morva_get_tib_by_name("default", "base"), default_table());
  EXPECT_EQ(morva_get_tib_by_name("red", "base"), nullptr);
  EXPECT_EQ(morva_get_tib_by_name("blue", "red"), nullptr);
  EXPECT_EQ(morva_get_tib_by_name(nullptr, "green"), nullptr);
  EXPECT_EQ(morva_get_tib_by_name("red", nullptr), nullptr);
}

// The last table found by name is kept like the one found by id: a new first match, a removed
// table and a table made again under the same names must all show at the next lookup.
TEST_F(TableLookupTest, TableByNameSeesTablesAddedAndRemovedBetweenLookups) {
  morva_tib* nine = add_table(9, "green", "red");
  start();
  EXPECT_EQ(morva_get_tib_by_name("red", "green"), nine);

  morva_tib* four = add_table(4, "green", "red");
  EXPECT_EQ(morva_get_tib_by_name("red", "green"), four) << "a lower id matches first now";
  {
    auto guard = write_guard();
    ASSERT_TRUE(store().remove_table(4));
    ASSERT_TRUE(store().remove_table(9));
  }
  EXPECT_EQ(morva_get_tib_by_name("red", "green"), nullptr);
  morva_tib* again = add_table(9, "green", "red");
  EXPECT_EQ(morva_get_tib_by_name("red", "green"), again);
  EXPECT_EQ(morva_get_tib_by_name("red", "blue"), nullptr) << "another table name";

  // A name no table field can hold matches nothing, not even a table whose name begins with it.
  const std::string name32(32, 'v');
  morva_tib* long_named = add_table(10, "t", name32.c_str());
  EXPECT_EQ(morva_get_tib_by_name(name32.c_str(), "t"), long_named);
  EXPECT_EQ(morva_get_tib_by_name((name32 + "v").c_str(), "t"), nullptr);
}

TEST_F(TableLookupTest, ClientBlockByTable) {
  morva_pib* client = add_client("bgp");
  add_table(5, "five");
  morva_nib* nib = store().nib_for(client, 5);
  start();
  EXPECT_EQ(morva_get_nib_by_tid(client, 5), nib);
  EXPECT_EQ(morva_get_nib_by_tid(client, kDefaultTableId), nullptr);
  EXPECT_EQ(morva_get_nib_by_tid(nullptr, 5), nullptr);
}

TEST_F(TableLookupTest, ContributionHoldingAPathIsFoundDownItsChain) {
  morva_pib* a = add_client("a");
  morva_pib* b = add_client("b");
  morva_rte* rte = add_route("2001:db8::/32");
  add_path(rte, a, "fe80::1", 1);
  add_path(rte, b, "fe80::2", 2);
  add_path(rte, b, "fe80::3", 3);
  morva_nh* third = add_path(rte, b, "fe80::4", 4);
  morva_rte* other = add_route("2001:db9::/32");
  morva_nh* elsewhere = add_path(other, b, "fe80::5", 5);
  start();
  ReadLock lock;
  morva_rte_nib* contrib = morva_get_rte_nib_for_nh(rte, third);
  ASSERT_NE(contrib, nullptr);
  EXPECT_EQ(morva_link_to<morva_nib>(contrib->nib)->pib, morva_ptr_link(b));
  EXPECT_EQ(morva_get_nib_for_nh(rte, third), store().find_nib(b, kDefaultTableId));
  EXPECT_EQ(morva_get_rte_nib_for_nh(rte, elsewhere), nullptr);
  EXPECT_EQ(morva_get_nib_for_nh(rte, elsewhere), nullptr);
  EXPECT_EQ(morva_get_rte_nib_for_nh(nullptr, third), nullptr);
  EXPECT_EQ(morva_get_rte_nib_for_nh(rte, nullptr), nullptr);
}

TEST_F(TableLookupTest, ContributionOnTheMulticastSideIsFoundAfterTheUnicastSide) {
  morva_pib* mcast = add_client("pim", 0, MORVA_PIB_FLAG_MULTICAST);
  morva_rte* rte = add_route("2001:db8::/32");
  morva_nh* path = add_path(rte, mcast, "fe80::1", 1);
  start();
  ReadLock lock;
  ASSERT_EQ(rte->clients, 0u);
  morva_rte_nib* contrib = morva_get_rte_nib_for_nh(rte, path);
  EXPECT_EQ(morva_ptr_link(contrib), rte->mclients);
}

TEST_F(TableLookupTest, ClientNameIsCopiedAsThirtyThreeBytes) {
  morva_pib* short_name = add_client("rip");
  morva_pib* full = add_client("placeholder");
  {
    auto guard = write_guard();
    memset(full->name, 'x', MORVA_NAME_LEN);  // a full field has no terminator
  }
  start();
  char buf[MORVA_NAME_LEN + 1];
  memset(buf, 0xAA, sizeof buf);
  ASSERT_EQ(morva_pib_name_get(short_name, buf), 1);
  EXPECT_STREQ(buf, "rip");
  for (int i = 3; i < MORVA_NAME_LEN; ++i) EXPECT_EQ(buf[i], 0) << i;
  EXPECT_EQ(static_cast<uint8_t>(buf[MORVA_NAME_LEN]), 0xAA);

  memset(buf, 0xAA, sizeof buf);
  ASSERT_EQ(morva_pib_name_get(full, buf), 1);
  EXPECT_EQ(std::string(buf, MORVA_NAME_LEN), std::string(MORVA_NAME_LEN, 'x'));
  EXPECT_EQ(static_cast<uint8_t>(buf[MORVA_NAME_LEN]), 0xAA);
}

TEST_F(TableLookupTest, ClientNameRefusesWhatIsNotAPibOfTheSegment) {
  morva_pib* client = add_client("rip");
  start();
  char buf[MORVA_NAME_LEN];
  memset(buf, 0x55, sizeof buf);
  morva_pib outside{};
  EXPECT_EQ(morva_pib_name_get(&outside, buf), 0);
  EXPECT_EQ(morva_pib_name_get(nullptr, buf), 0);
  EXPECT_EQ(morva_pib_name_get(client, nullptr), 0);
  EXPECT_EQ(buf[0], 0x55);
  morva_api_close();
  EXPECT_EQ(morva_pib_name_get(client, buf), 0);
  EXPECT_EQ(buf[0], 0x55);
}

TEST_F(TableLookupTest, OwnerNameAndTypeComeFromTheFirstUnicastPath) {
  morva_pib* first = add_client("isis", 7);
  morva_pib* second = add_client("static", 3);
  morva_rte* rte = add_route("2001:db8::/32");
  add_path(rte, first, "fe80::1", 1, 1);
  add_path(rte, second, "fe80::2", 2, 5);
  morva_rte* bare = add_route("2001:db9::/32");
  start();
  ReadLock lock;
  char name[MORVA_NAME_LEN];
  ASSERT_EQ(morva_get_pib_name(rte, name), 1);
  EXPECT_STREQ(name, "isis");
  uint32_t type = 99;
  ASSERT_EQ(morva_get_client_type(rte, &type), 1);
  EXPECT_EQ(type, 7u);

  type = 99;
  memset(name, 0x55, sizeof name);
  EXPECT_EQ(morva_get_client_type(bare, &type), 0);
  EXPECT_EQ(morva_get_pib_name(bare, name), 0);
  EXPECT_EQ(type, 99u);
  EXPECT_EQ(name[0], 0x55);
  EXPECT_EQ(morva_get_client_type(rte, nullptr), 0);
  EXPECT_EQ(morva_get_pib_name(nullptr, name), 0);
}

TEST_F(TableLookupTest, PibByNameWalksTheList) {
  morva_pib* a = add_client("alpha");
  morva_pib* b = add_client("beta");
  start();
  EXPECT_EQ(morva_get_pib("alpha"), a);
  EXPECT_EQ(morva_get_pib("beta"), b);
  EXPECT_EQ(morva_get_pib("alph"), nullptr);
  EXPECT_EQ(morva_get_pib(""), nullptr);
}

TEST_F(TableLookupTest, EmptyPibListFindsNothing) {
  start();
  EXPECT_EQ(morva_clt.pib_root->first_pib, 0u);
  EXPECT_EQ(morva_get_pib("alpha"), nullptr);
}

}  // namespace
}  // namespace morva::testing
