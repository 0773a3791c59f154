// The replicated AVL tree against std::map under random insert/remove sequences.
#include "platform/tree/ravl.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "platform/tree/tree_arena.h"

namespace {

// Greater gives 1, less gives 2 and equal gives 0, so a smaller id is not reported by a negative
// number. The operands stay unsigned: 0x80000001 against 5 gives 1, where a signed comparison
// would order them the other way. Just the first four bytes behind each pointer are read.
int compare_ids(const void* a, const void* b) {
  uint32_t x = *static_cast<const uint32_t*>(a);
  uint32_t y = *static_cast<const uint32_t*>(b);
  return x > y ? 1 : x < y ? 2 : 0;
}

// Every node comes from the arena and none is freed singly, so a node that was removed, or refused
// as a duplicate, stays readable until TearDown closes the arena.
class RavlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion, because the allocator and the head below are both built on the opened
    // arena.
    ASSERT_TRUE(morva::tree_arena_open(&arena_, 16ull << 20, 0x38000000));
    alloc_ = morva::tree_arena_allocator(&arena_);
    head_ = static_cast<morva_ravl_head*>(alloc_.alloc(alloc_.ctx, sizeof(morva_ravl_head)));
    // The offset says where the links lie inside a node, so one tree implementation can serve
    // different node types. check_balance must use the same offset.
    ravl_init_head(head_, MORVA_NIB_RAVL_LINKS_OFFSET);
  }
  void TearDown() override { morva::tree_arena_close(&arena_); }

  morva_nib* new_nib(uint32_t id) {
    auto* nib = static_cast<morva_nib*>(alloc_.alloc(alloc_.ctx, sizeof(morva_nib)));
    *nib = morva_nib{};
    nib->table_id = id;
    return nib;
  }

  // Collects ids in the order the iterator yields them, without sorting, so comparing the result
  // with a std::map's keys tests order as well as content.
  std::vector<uint32_t> iterate(const morva_ravl_head* tree) {
    ravl_iterator it;
    ravl_init_iterator(tree, &it);
    std::vector<uint32_t> ids;
    for (void* n = ravl_get_first_node(tree, &it); n != nullptr;
         n = ravl_get_next_node(tree, &it)) {
      ids.push_back(static_cast<morva_nib*>(n)->table_id);
    }
    return ids;
  }

  // Heights are those of an AVL tree; returns the subtree's height.
  int check_balance(morva_link at) {
    // A zero link is an empty subtree of height 0, which makes a leaf's height 1.
    if (at == 0) return 0;
    // A link leads to the start of the node, so the offset has to be added to reach the child
    // links and the height.
    auto* links = reinterpret_cast<morva_ravl_links*>(static_cast<uint8_t*>(morva_link_ptr(at)) +
                                                      MORVA_NIB_RAVL_LINKS_OFFSET);
    int hl = check_balance(links->left);
    int hr = check_balance(links->right);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. With subtree heights 2 and 1 the stored height must be 3.
    EXPECT_LE(std::abs(hl - hr), 1);
    EXPECT_EQ(links->height, std::max(hl, hr) + 1);
    return std::max(hl, hr) + 1;
  }

  morva::tree_arena arena_;
  tree_alloc alloc_{};
  morva_ravl_head* head_ = nullptr;
};

TEST_F(RavlTest, RandomInsertRemoveMatchesMap) {
  morva_ravl_head replica;
  // Replicated once, while the tree is still empty, and never refreshed, so later matches prove
  // that the replica sees changes made through head_.
  ASSERT_EQ(ravl_replicate_head_node(head_, &replica, compare_ids), 1);
  std::mt19937 rng(5);
  std::map<uint32_t, morva_nib*> model;
  for (int step = 0; step < 20000; step++) {
    // Ids across the whole 32-bit range, so the unsigned order is exercised.
    uint32_t id = rng() % 3 == 0 ? rng() : rng() % 500 + (rng() % 2 ? 0x80000000u : 0);
    // Phases of 4000 steps alternate: steps 0 to 3999 insert about two times in three, steps 4000
    // to 7999 about one in three. The tree is thus tested both growing and shrinking.
    bool grow = (step / 4000) % 2 == 0 ? rng() % 3 != 0 : rng() % 3 == 0;
    if (grow) {
      morva_nib* nib = new_nib(id);
      void* r = ravl_insert(head_, nib, compare_ids);
      if (model.count(id)) {
        EXPECT_EQ(r, model[id]) << "a duplicate key leaves the tree as it was";
      } else {
        EXPECT_EQ(r, nib);
        model[id] = nib;
      }
    } else {
      // A bare id serves as the key. The result is the unlinked node itself, or null when the id
      // is absent.
      void* r = ravl_remove(head_, &id, compare_ids);
      auto it = model.find(id);
      EXPECT_EQ(r, it == model.end() ? nullptr : it->second);
      if (it != model.end()) model.erase(it);
    }
    if (step % 500 == 0) {
      std::vector<uint32_t> ids;
      for (auto& [k, v] : model) ids.push_back(k);
      ASSERT_EQ(iterate(&replica), ids) << "the replica follows the live tree";
      ASSERT_EQ(iterate(head_), ids);
      ASSERT_EQ(ravl_count(&replica), model.size());
      // The root link is read from words[1], and the walk from there covers the whole tree.
      check_balance(head_->words[1]);
      for (int q = 0; q < 50; q++) {
        // Odd rounds pick a key known to be present, unless the model is empty. Even rounds pick
        // any id below 500, which may be missing.
        uint32_t key = q % 2 && !model.empty()
                           ? std::next(model.begin(), rng() % model.size())->first
                           : rng() % 500;
        auto it = model.find(key);
        void* want = it == model.end() ? nullptr : it->second;
        ASSERT_EQ(ravl_lookup(&replica, &key), want);
        ASSERT_EQ(ravl_lookup_with_comp_func(head_, &key, compare_ids), want);
      }
    }
  }
}

TEST_F(RavlTest, EmptyAndUninitialisedTrees) {
  morva_ravl_head replica;
  ASSERT_EQ(ravl_replicate_head_node(head_, &replica, compare_ids), 1);
  uint32_t key = 1;
  EXPECT_EQ(ravl_lookup(&replica, &key), nullptr);
  ravl_iterator it;
  ravl_init_iterator(&replica, &it);
  EXPECT_EQ(ravl_get_first_node(&replica, &it), nullptr);
  // Stepping on after an empty first result must give null again.
  EXPECT_EQ(ravl_get_next_node(&replica, &it), nullptr);
  // Zeroed and never passed to ravl_init_head, unlike the empty tree above: replication reports 0,
  // and lookup and insert give null.
  morva_ravl_head blank{};
  EXPECT_EQ(ravl_replicate_head_node(&blank, &replica, compare_ids), 0);
  EXPECT_EQ(ravl_lookup(&blank, &key), nullptr);
  EXPECT_EQ(ravl_insert(&blank, new_nib(1), compare_ids), nullptr);
}

// A reader keeps answers while the generation word stands still: every insert and remove must
// move it, a lookup must not, and the replica must answer with the shared tree's own word.
TEST_F(RavlTest, GenerationWordMovesWithEveryChangeOnly) {
  morva_ravl_head replica;
  ASSERT_EQ(ravl_replicate_head_node(head_, &replica, compare_ids), 1);
  const uint32_t* word = ravl_generation_word(head_);
  ASSERT_NE(word, nullptr);
  // Pointers are compared, not values: the replica must expose the very same word.
  EXPECT_EQ(ravl_generation_word(&replica), word);
  morva_ravl_head blank{};
  EXPECT_EQ(ravl_generation_word(&blank), nullptr);

  uint32_t seen = *word;
  // Each call also takes the current value as the new baseline, so it reports changes since the
  // previous call. It tests for difference alone and assumes no step size.
  auto moved = [&] {
    const bool changed = *word != seen;
    seen = *word;
    return changed;
  };
  morva_nib* one = new_nib(1);
  ASSERT_EQ(ravl_insert(head_, one, compare_ids), one);
  EXPECT_TRUE(moved()) << "insert";
  ASSERT_NE(ravl_insert(head_, new_nib(2), compare_ids), nullptr);
  EXPECT_TRUE(moved()) << "second insert";
  uint32_t key = 1;
  EXPECT_EQ(ravl_lookup(&replica, &key), one);
  EXPECT_FALSE(moved()) << "lookup";
  EXPECT_EQ(ravl_remove(head_, &key, compare_ids), one);
  EXPECT_TRUE(moved()) << "remove";
}

TEST_F(RavlTest, IteratorSurvivesRebalanceBetweenSteps) {
  for (uint32_t id = 10; id <= 100; id += 10) ravl_insert(head_, new_nib(id), compare_ids);
  ravl_iterator it;
  ravl_init_iterator(head_, &it);
  std::vector<uint32_t> seen;
  void* n = ravl_get_first_node(head_, &it);
  while (n != nullptr) {
    uint32_t id = static_cast<morva_nib*>(n)->table_id;
    seen.push_back(id);
    // Changes the tree ahead of the current node: nine ids go in right after 30, and 50 goes out
    // before the walk reaches it. The new ids must be visited and 50 must not.
    if (id == 30) {
      for (uint32_t extra = 31; extra < 40; extra++)
        ravl_insert(head_, new_nib(extra), compare_ids);
      uint32_t gone = 50;
      ravl_remove(head_, &gone, compare_ids);
    }
    n = ravl_get_next_node(head_, &it);
  }
  std::vector<uint32_t> want = {10, 20, 30, 31, 32, 33, 34, 35, 36,
                                37, 38, 39, 40, 60, 70, 80, 90, 100};
  EXPECT_EQ(seen, want);
}

TEST_F(RavlTest, TibTreeKeepsLinksOutsideLibraryFields) {
  morva_ravl_head tib_head;
  ravl_init_head(&tib_head, MORVA_TIB_RAVL_LINKS_OFFSET);
  auto* tib = static_cast<morva_tib*>(alloc_.alloc(alloc_.ctx, sizeof(morva_tib)));
  *tib = morva_tib{};
  tib->table_id = 0xE0000000;
  tib->state = 1;
  // Marker values set before the insert. They are only read back, to show that linking did not
  // overwrite them.
  tib->route_count = 77;
  tib->route_tree = 0x1234;
  ravl_insert(&tib_head, tib, compare_ids);
  // Inserting 1 and then 2 below 0xE0000000 forces a double rotation that puts 2 at the root, and
  // 0xF0000000 then hangs below the first node. Its links are therefore rewritten after its own
  // insert.
  for (uint32_t id : {1u, 2u, 0xF0000000u}) {
    auto* t = static_cast<morva_tib*>(alloc_.alloc(alloc_.ctx, sizeof(morva_tib)));
    *t = morva_tib{};
    t->table_id = id;
    ravl_insert(&tib_head, t, compare_ids);
  }
  EXPECT_EQ(tib->state, 1u);
  EXPECT_EQ(tib->route_count, 77u);
  EXPECT_EQ(tib->route_tree, 0x1234u);
  uint32_t key = 0xE0000000;
  EXPECT_EQ(ravl_lookup(&tib_head, &key), tib);
}

}  // namespace
