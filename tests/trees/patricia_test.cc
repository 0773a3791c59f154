// The route tree against a plain ordered-set model under long random insert/delete sequences.
#include "platform/tree/patricia.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <vector>

#include "support/torn_tree.h"

#include "platform/tree/tree_arena.h"

namespace {

using u128 = unsigned __int128;

struct prefix {
  u128 key;
  uint32_t len;
  bool operator<(const prefix& o) const { return key != o.key ? key < o.key : len < o.len; }
  bool operator==(const prefix& o) const { return key == o.key && len == o.len; }
};

void PrintTo(const prefix& p, std::ostream* os) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%016llx%016llx/%u", static_cast<unsigned long long>(p.key >> 64),
                static_cast<unsigned long long>(p.key), p.len);
  *os << buf;
}

u128 mask_of(uint32_t len) {
  return len == 0 ? 0 : ~u128{0} << (128 - len);
}

std::array<uint8_t, 16> bytes_of(u128 k) {
  std::array<uint8_t, 16> b{};
  for (int i = 15; i >= 0; i--) {
    b[i] = static_cast<uint8_t>(k);
    k >>= 8;
  }
  return b;
}

u128 key_of(const uint8_t* b) {
  u128 k = 0;
  for (int i = 0; i < 16; i++) k = (k << 8) | b[i];
  return k;
}

prefix prefix_of(const pt_leaf* leaf) {
  return {key_of(morva_leaf_key(leaf)), morva_leaf_len(leaf)};
}

// Keys share their top bits with one of a few bases, so prefixes nest and collide often, at
// every depth from /0 to /128.
class prefix_source {
 public:
  // short_floor: prefixes of 1 to that many bits are drawn longer instead, all but one in
  // short_keep (all of them with short_keep 0), so that the paths below an index of that width
  // are not all covered by short prefixes.
  explicit prefix_source(uint32_t seed, uint32_t short_floor = 0, uint32_t short_keep = 0)
      : rng_(seed), short_floor_(short_floor), short_keep_(short_keep) {
    for (auto& b : bases_) b = wide();
  }
  u128 wide() { return (u128{rng_()} << 64) | rng_(); }
  uint32_t length() {
    uint32_t l = any_length();
    if (l != 0 && l <= short_floor_ && (short_keep_ == 0 || rng_() % short_keep_ != 0)) {
      l = short_floor_ + 1 + static_cast<uint32_t>(rng_() % 14);
    }
    return l;
  }
  uint32_t any_length() {
    switch (rng_() % 6) {
      case 0:
        return static_cast<uint32_t>(rng_() % 129);
      case 1:
        return 120 + static_cast<uint32_t>(rng_() % 9);
      case 2:
        return static_cast<uint32_t>(rng_() % 8);
      default:
        return 28 + static_cast<uint32_t>(rng_() % 40);
    }
  }
  u128 address() {
    u128 base = bases_[rng_() % bases_.size()];
    uint32_t shared = static_cast<uint32_t>(rng_() % 129);
    return (base & mask_of(shared)) | (wide() & ~mask_of(shared));
  }
  prefix next() {
    uint32_t len = length();
    return {address() & mask_of(len), len};
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  uint32_t short_floor_;
  uint32_t short_keep_;
  std::array<u128, 4> bases_;
};

class PatriciaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(morva::tree_arena_open(&arena_, 256ull << 20, 0x30000000));
    alloc_ = morva::tree_arena_allocator(&arena_);
    root_ = pt_create(&alloc_);
    ASSERT_NE(root_, 0u);
  }
  void TearDown() override {
    pt_destroy(&alloc_, root_);
    EXPECT_EQ(arena_.live, 0u) << "the tree must give back every byte it took";
    morva::tree_arena_close(&arena_);
  }

  int insert(const prefix& p, morva_link route) {
    auto b = bytes_of(p.key);
    return pt_insert(&alloc_, root_, b.data(), p.len, route, nullptr);
  }
  int remove(const prefix& p) {
    auto b = bytes_of(p.key);
    return pt_delete(&alloc_, root_, b.data(), p.len, nullptr);
  }

  std::vector<prefix> walk_all() {
    std::vector<prefix> out;
    pt_walk(root_, collect, &out);
    return out;
  }
  static int collect(pt_leaf* leaf, void* ctx) {
    static_cast<std::vector<prefix>*>(ctx)->push_back(prefix_of(leaf));
    return 0;
  }

  // An address inside a random prefix of the model (or anywhere, with an empty model), so that
  // lookups take the paths the tree has, through its tables where it has them.
  u128 address_in(const std::map<prefix, morva_link>& model, prefix_source& src) {
    if (model.empty()) return src.address();
    const prefix& p = std::next(model.begin(), src.rng()() % model.size())->first;
    return p.key | (src.wide() & ~mask_of(p.len));
  }

  // Everything the readers promise, checked against the model.
  void check_against(const std::map<prefix, morva_link>& model, prefix_source& src) {
    ASSERT_EQ(pt_count(root_), model.size());
    most_tables_ = std::max(most_tables_, pt_table_count(root_));
    std::vector<prefix> expect;
    for (auto& [p, r] : model) expect.push_back(p);
    ASSERT_EQ(walk_all(), expect) << "walk must hand out every leaf once in key order";

    for (int q = 0; q < 40; q++) {
      u128 addr = q % 3 == 1 ? address_in(model, src) : src.address();
      uint32_t qlen = q % 4 == 0 ? 128 : src.length();
      auto b = bytes_of(addr);
      pt_leaf* leaves[PT_MAX_COVERING];
      uint32_t count = 0;
      pt_lookup_return_leafs(root_, b.data(), qlen, leaves, &count);
      std::vector<prefix> got;
      for (uint32_t i = 0; i < count; i++) got.push_back(prefix_of(leaves[i]));
      std::vector<prefix> want;
      for (uint32_t l = 0; l <= qlen; l++) {
        auto it = model.find({addr & mask_of(l), l});
        if (it != model.end()) want.push_back(it->first);
      }
      ASSERT_EQ(got, want) << "covering leaves, least specific first";
      for (uint32_t i = 0; i < count; i++) {
        ASSERT_EQ(morva_leaf_route(leaves[i]), model.at(got[i]));
      }
      pt_leaf* best = pt_lookup(root_, b.data(), qlen, 0);
      pt_match match;
      ASSERT_EQ(pt_lookup_match(root_, b.data(), qlen, &match), want.empty() ? 0 : 1);
      if (want.empty()) {
        ASSERT_EQ(best, nullptr);
        ASSERT_EQ(match.leaf, nullptr);
      } else {
        ASSERT_NE(best, nullptr);
        ASSERT_EQ(prefix_of(best), want.back());
        ASSERT_EQ(match.leaf, best);
        ASSERT_EQ(match.route, model.at(want.back())) << "the tree's copy of the route";
        ASSERT_EQ(match.length, want.back().len) << "the length the descent tracked";
      }

      prefix probe = q % 2 && !model.empty()
                         ? std::next(model.begin(), src.rng()() % model.size())->first
                         : src.next();
      auto pb = bytes_of(probe.key | (q % 3 == 0 ? ~mask_of(probe.len) : 0));  // host bits ignored
      pt_leaf* exact = pt_lookup(root_, pb.data(), probe.len, 1);
      auto it = model.find(probe);
      if (it == model.end()) {
        ASSERT_EQ(exact, nullptr);
      } else {
        ASSERT_NE(exact, nullptr);
        ASSERT_EQ(prefix_of(exact), probe);
        ASSERT_EQ(morva_leaf_route(exact), it->second);
      }

      // Walk from a position: every leaf not before the probe, in order.
      std::vector<prefix> after;
      pt_walk_after_match(root_, pb.data(), probe.len, collect, &after);
      std::vector<prefix> want_after(std::lower_bound(expect.begin(), expect.end(), probe),
                                     expect.end());
      ASSERT_EQ(after, want_after);

      // The next leaf after an arbitrary prefix, found from the key alone.
      uint8_t kb[16];
      std::memcpy(kb, pb.data(), 16);
      uint16_t klen = static_cast<uint16_t>(probe.len);
      uint64_t cursor = 0;
      pt_leaf* next = pt_get_next_node(root_, kb, &klen, q % 2 ? &cursor : nullptr);
      auto up = std::upper_bound(expect.begin(), expect.end(), probe);
      if (up == expect.end()) {
        ASSERT_EQ(next, nullptr);
      } else {
        ASSERT_NE(next, nullptr);
        ASSERT_EQ(prefix_of(next), *up);
        ASSERT_EQ(key_of(kb), up->key) << "the found key is written back";
        ASSERT_EQ(klen, up->len);
      }
    }
  }

  // The match lookups, single and bulk, answer as pt_lookup does, with the leaf's route and
  // length (often from the tree's copy of them), for batches shorter and longer than the
  // lookups the bulk lookup keeps in flight.
  void check_bulk(const std::map<prefix, morva_link>& model, prefix_source& src) {
    for (uint32_t n : {1u, 7u, 16u, 37u, 64u, 150u}) {
      std::vector<uint8_t> keys(16 * n);
      for (uint32_t i = 0; i < n; i++) {
        auto b = bytes_of(i % 2 ? address_in(model, src) : src.address());
        std::memcpy(&keys[16 * i], b.data(), 16);
      }
      std::vector<pt_match> got(n, pt_match{reinterpret_cast<pt_leaf*>(1), 1, 1});
      pt_lookup_bulk(root_, keys.data(), n, got.data());
      for (uint32_t i = 0; i < n; i++) {
        SCOPED_TRACE(testing::Message() << "address " << i << " of " << n);
        pt_leaf* want = pt_lookup(root_, &keys[16 * i], 128, 0);
        pt_match single;
        ASSERT_EQ(pt_lookup_match(root_, &keys[16 * i], 128, &single), want ? 1 : 0);
        for (const pt_match& m : {got[i], single}) {
          ASSERT_EQ(m.leaf, want);
          ASSERT_EQ(m.route, want ? morva_leaf_route(want) : 0);
          ASSERT_EQ(m.length, want ? morva_leaf_len(want) : 0);
        }
      }
    }
  }

  // A long random sequence of inserts and deletes, checked against the model as it goes.
  void run_random_model(uint32_t seed, int steps, std::map<prefix, morva_link>* model,
                        int check_every = 250) {
    prefix_source src(seed, short_floor_, 8);
    for (int step = 0; step < steps; step++) {
      prefix p = src.next();
      int phase = steps / 4;
      bool grow = (step / phase) % 2 == 0 ? src.rng()() % 4 != 0 : src.rng()() % 4 == 0;
      if (grow) {
        morva_link route = 0x1000 + static_cast<morva_link>(step) * 4;
        int r = insert(p, route);
        if (model->count(p)) {
          ASSERT_EQ(r, PT_EXISTS);
          // A route replaced on an existing leaf, which the tree may keep a copy of.
          auto b = bytes_of(p.key);
          pt_set_route(pt_lookup(root_, b.data(), p.len, 1), route);
          (*model)[p] = route;
        } else {
          ASSERT_EQ(r, PT_OK);
          (*model)[p] = route;
        }
      } else {
        if (!model->empty() && src.rng()() % 2) {
          p = std::next(model->begin(), src.rng()() % model->size())->first;
        }
        int r = remove(p);
        ASSERT_EQ(r, model->erase(p) ? PT_OK : PT_NOT_FOUND);
      }
      if (step % check_every == 0) {
        ASSERT_NO_FATAL_FAILURE(check_against(*model, src));
        ASSERT_NO_FATAL_FAILURE(check_bulk(*model, src));
      }
    }
    ASSERT_NO_FATAL_FAILURE(check_against(*model, src));
  }

  // The bytes a tree of exactly these prefixes holds when built from scratch.
  uint64_t fresh_bytes(const std::map<prefix, morva_link>& model, uint32_t width) {
    morva_link other = pt_create(&alloc_);
    EXPECT_EQ(pt_set_index_width(&alloc_, other, width), PT_OK);
    for (auto& [p, r] : model) {
      auto b = bytes_of(p.key);
      EXPECT_EQ(pt_insert(&alloc_, other, b.data(), p.len, r, nullptr), PT_OK);
    }
    uint64_t bytes = pt_memory_bytes(other) - pt_table_bytes(other);
    pt_destroy(&alloc_, other);
    return bytes;
  }

  void empty_and_check(std::map<prefix, morva_link>* model) {
    for (auto& [p, r] : *model) ASSERT_EQ(remove(p), PT_OK);
    model->clear();
    prefix_source src(99);
    ASSERT_NO_FATAL_FAILURE(check_against(*model, src));
    EXPECT_EQ(pt_memory_bytes(root_), arena_.live) << "the tree's own count of its bytes";
    EXPECT_EQ(pt_table_count(root_), 0u) << "an empty tree has no node to table";
  }

  // The bytes of the tree's shape: all it holds but its direct tables, which depend on when
  // nodes grew dense.
  uint64_t shape_bytes() { return pt_memory_bytes(root_) - pt_table_bytes(root_); }

  morva::tree_arena arena_;
  tree_alloc alloc_{};
  morva_link root_ = 0;
  uint32_t most_tables_ = 0;  // the most direct tables a check saw
  uint32_t short_floor_ = 0;  // for the prefix sources
};

TEST_F(PatriciaTest, RandomInsertDeleteMatchesModel) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::map<prefix, morva_link> model;
    ASSERT_NO_FATAL_FAILURE(run_random_model(seed, 12000, &model));
    ASSERT_NO_FATAL_FAILURE(empty_and_check(&model));
  }
}

// The same tree in an arena backed by a file of a memory filesystem (as benchmarks place it on
// a huge-page tmpfs): the file's pages must behave as anonymous memory does, and the unnamed
// file must leave nothing behind in the directory.
class PatriciaInFileTest : public PatriciaTest {
 protected:
  void SetUp() override {
    ASSERT_NE(mkdtemp(dir_), nullptr);
    ASSERT_TRUE(morva::tree_arena_open(&arena_, 64ull << 20, 0x30000000, dir_)) << strerror(errno);
    alloc_ = morva::tree_arena_allocator(&arena_);
    root_ = pt_create(&alloc_);
    ASSERT_NE(root_, 0u);
  }
  void TearDown() override {
    PatriciaTest::TearDown();
    EXPECT_EQ(rmdir(dir_), 0) << "the arena's file must not outlive it: " << strerror(errno);
  }
  char dir_[32] = "/dev/shm/pt-arena-XXXXXX";
};

TEST_F(PatriciaInFileTest, MatchesModelAndLeavesNoFile) {
  std::map<prefix, morva_link> model;
  ASSERT_NO_FATAL_FAILURE(run_random_model(4, 6000, &model));
  morva::tree_arena other;
  errno = 0;
  EXPECT_FALSE(morva::tree_arena_open(&other, 1 << 20, 0x34000000, "/nonexistent-arena-dir"));
  EXPECT_EQ(errno, ENOENT);
  ASSERT_NO_FATAL_FAILURE(empty_and_check(&model));
}

// Every index width, fixed, under the same kind of sequence; the shape after it is the one a
// fresh build of the same prefixes gets, so lone entries split and fold back exactly.
TEST_F(PatriciaTest, EveryIndexWidthMatchesModelAndFoldsBack) {
  struct width_case {
    uint32_t width;
    int steps;  // the widest index rewrites up to 32 MiB for a /1: fewer steps
  };
  for (width_case c : {width_case{0, 8000}, {12, 8000}, {18, 8000}, {24, 4000}}) {
    SCOPED_TRACE(testing::Message() << "index width " << c.width);
    ASSERT_EQ(pt_set_index_width(&alloc_, root_, c.width), PT_OK);
    ASSERT_EQ(pt_index_width(root_), c.width);
    std::map<prefix, morva_link> model;
    ASSERT_NO_FATAL_FAILURE(run_random_model(10 + c.width, c.steps, &model));
    EXPECT_EQ(shape_bytes(), fresh_bytes(model, c.width))
        << "same prefixes, same shape, whatever the history";
    ASSERT_NO_FATAL_FAILURE(empty_and_check(&model));
  }
  EXPECT_EQ(pt_set_index_width(&alloc_, root_, 16), PT_INVALID);
}

// How a test sets the tree up: the index width (-1: the tree's own choice, as it grows and
// shrinks) and its direct tables (min_weight 0: the tree's own setting).
struct tree_setup {
  int width;
  uint32_t min_weight;
  uint32_t bytes_per_leaf;
};

void PrintTo(const tree_setup& c, std::ostream* os) {
  *os << "index width " << c.width << ", tables from weight " << c.min_weight << " within "
      << c.bytes_per_leaf << " bytes a leaf";
}

class PatriciaTablesTest : public PatriciaTest {
 protected:
  // A new tree set up as asked.
  void renew(const tree_setup& c) {
    pt_destroy(&alloc_, root_);
    root_ = pt_create(&alloc_);
    ASSERT_NE(root_, 0u);
    if (c.width >= 0) {
      ASSERT_EQ(pt_set_index_width(&alloc_, root_, c.width), PT_OK);
    }
    if (c.min_weight != 0) {
      ASSERT_EQ(pt_set_direct_tables(&alloc_, root_, c.min_weight, c.bytes_per_leaf), PT_OK);
    }
    most_tables_ = 0;
    short_floor_ = c.width > 0 ? static_cast<uint32_t>(c.width) : 12;
  }
};

constexpr uint32_t kNoBudget = 1u << 20;

// Direct tables forced on at every index width: every lookup, single and bulk, still answers as
// the model does while inserts, deletes and route replacements pass through the tabled levels,
// tables come and go with their nodes' density and the index's width, and the tables keep to
// their byte budget.
TEST_F(PatriciaTablesTest, MatchModelAtEveryIndexWidth) {
  struct table_case {
    tree_setup setup;
    int steps;
  };
  const table_case cases[] = {
      {{12, 2, kNoBudget}, 6000},
      {{18, 2, kNoBudget}, 6000},
      {{24, 2, kNoBudget}, 3000},
      {{12, 8, kNoBudget}, 6000},  // a threshold that nodes cross both ways
      {{18, 2, 400}, 6000},        // one table per ~80 leaves: the densest nodes get them
      {{-1, 2, kNoBudget}, 8000},  // the width changes under the tables
  };
  for (const table_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.setup));
    ASSERT_NO_FATAL_FAILURE(renew(c.setup));
    std::map<prefix, morva_link> model;
    ASSERT_NO_FATAL_FAILURE(run_random_model(50 + c.setup.width, c.steps, &model, 50));
    EXPECT_GT(most_tables_, 0u) << "the sequence must run through tables";
    EXPECT_LE(pt_table_bytes(root_), 2 * uint64_t{pt_count(root_)} * c.setup.bytes_per_leaf);
    ASSERT_NO_FATAL_FAILURE(empty_and_check(&model));
  }
}

// Pairs of prefixes that share long paths: inserting the second splits the first's lone entry
// into a chain down to where they part, deleting either folds the chain back.
TEST_F(PatriciaTest, LoneEntriesSplitAndFoldAtEveryDepth) {
  uint64_t empty = pt_memory_bytes(root_);
  u128 base = (u128{0x20010db812345678ull} << 64) | 0x9abcdef012345678ull;
  for (uint32_t len_a : {7u, 13u, 48u, 64u, 127u, 128u}) {
    for (uint32_t len_b : {8u, 47u, 64u, 120u, 128u}) {
      prefix a{base & mask_of(len_a), len_a};
      prefix b{(base ^ (u128{1} << (128 - len_b))) & mask_of(len_b), len_b};
      for (bool drop_a_first : {false, true}) {
        SCOPED_TRACE(testing::Message() << "/" << len_a << " and /" << len_b);
        std::map<prefix, morva_link> model;
        prefix_source src(len_a * 131 + len_b);
        ASSERT_EQ(insert(a, 8), PT_OK);
        ASSERT_EQ(insert(b, 16), PT_OK);
        model[a] = 8;
        model[b] = 16;
        ASSERT_NO_FATAL_FAILURE(check_against(model, src));
        prefix gone = drop_a_first ? a : b;
        prefix kept = drop_a_first ? b : a;
        ASSERT_EQ(remove(gone), PT_OK);
        model.erase(gone);
        ASSERT_NO_FATAL_FAILURE(check_against(model, src));
        EXPECT_EQ(shape_bytes(), fresh_bytes(model, 0)) << "folded back to one entry";
        ASSERT_EQ(remove(kept), PT_OK);
        EXPECT_EQ(pt_memory_bytes(root_), empty);
      }
    }
  }
}

// The index grows with the table and is given up only well below the size it was taken at.
TEST_F(PatriciaTest, IndexWidthFollowsCount) {
  prefix_source src(31);
  std::map<prefix, morva_link> model;
  while (model.size() < 255) {
    prefix p = src.next();
    if (p.len > 0 && insert(p, 4) == PT_OK) model[p] = 4;
  }
  EXPECT_EQ(pt_index_width(root_), 0u);
  prefix extra;
  do {
    extra = src.next();
  } while (extra.len == 0 || model.count(extra));
  // The index is memory the tree may do without: when it cannot be had, the insert stands.
  bool ok_without_index = false;
  for (uint32_t n = 1; n < 8 && !model.count(extra); n++) {
    arena_.fail_after = n;
    int r = insert(extra, 6);
    arena_.fail_after = 0;
    if (r == PT_NOMEM) continue;
    ASSERT_EQ(r, PT_OK);
    model[extra] = 6;
    ok_without_index = pt_index_width(root_) == 0;
  }
  EXPECT_TRUE(ok_without_index);
  ASSERT_NO_FATAL_FAILURE(check_against(model, src));
  while (model.size() < 300) {
    prefix p = src.next();
    if (p.len > 0 && insert(p, 4) == PT_OK) model[p] = 4;
  }
  EXPECT_EQ(pt_index_width(root_), 12u);
  ASSERT_NO_FATAL_FAILURE(check_against(model, src));
  while (model.size() > 64) {
    ASSERT_EQ(remove(model.begin()->first), PT_OK);
    model.erase(model.begin());
  }
  EXPECT_EQ(pt_index_width(root_), 12u) << "kept down to a quarter of its threshold";
  ASSERT_NO_FATAL_FAILURE(check_against(model, src));
  ASSERT_EQ(remove(model.begin()->first), PT_OK);
  model.erase(model.begin());
  EXPECT_EQ(pt_index_width(root_), 0u);
  ASSERT_NO_FATAL_FAILURE(check_against(model, src));
}

TEST_F(PatriciaTest, CursorStepsMatchWalk) {
  prefix_source src(7);
  std::map<prefix, morva_link> model;
  for (int i = 0; i < 3000; i++) {
    prefix p = src.next();
    if (insert(p, 4) == PT_OK) model[p] = 4;
  }
  std::vector<prefix> expect;
  for (auto& [p, r] : model) expect.push_back(p);
  // Three callers: a cursor kept across steps, one zeroed before every step, and none.
  for (int mode = 0; mode < 3; mode++) {
    uint8_t key[16] = {};
    uint16_t len = 0;
    uint64_t cursor = 0;
    std::vector<prefix> seen;
    for (pt_leaf* leaf = pt_get_first_node(root_, key, &len, mode == 2 ? nullptr : &cursor);
         leaf != nullptr;) {
      seen.push_back(prefix_of(leaf));
      ASSERT_EQ(key_of(key), seen.back().key);
      ASSERT_EQ(len, seen.back().len);
      if (mode == 1) cursor = 0;
      leaf = pt_get_next_node(root_, key, &len, mode == 2 ? nullptr : &cursor);
    }
    EXPECT_EQ(seen, expect) << "mode " << mode;
  }
}

TEST_F(PatriciaTest, StaleCursorIsNotTrusted) {
  prefix a{u128{0x20010db8} << 96, 32};
  prefix b{(u128{0x20010db8} << 96) | (u128{1} << 80), 48};
  prefix c{(u128{0x20010db8} << 96) | (u128{2} << 80), 48};
  ASSERT_EQ(insert(a, 1), PT_OK);
  ASSERT_EQ(insert(c, 3), PT_OK);
  uint8_t key[16];
  uint16_t len;
  uint64_t cursor = 0;
  ASSERT_NE(pt_get_first_node(root_, key, &len, &cursor), nullptr);
  // The tree changes between steps: the cursor still holds the old position.
  ASSERT_EQ(insert(b, 2), PT_OK);
  pt_leaf* next = pt_get_next_node(root_, key, &len, &cursor);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(prefix_of(next), b);
  // A caller that changed the key buffer is served from the key, not from the cursor.
  auto cb = bytes_of(c.key);
  std::memcpy(key, cb.data(), 16);
  len = 48;
  EXPECT_EQ(pt_get_next_node(root_, key, &len, &cursor), nullptr);
}

TEST_F(PatriciaTest, WalkStopsAtNonzeroAndWalkAfterIncludesStart) {
  prefix_source src(11);
  for (int i = 0; i < 200; i++) insert(src.next(), 0);
  struct stop_ctx {
    int seen = 0;
  } ctx;
  int r = pt_walk(
      root_,
      [](pt_leaf*, void* c) {
        auto* s = static_cast<stop_ctx*>(c);
        return ++s->seen == 3 ? 7 : 0;
      },
      &ctx);
  EXPECT_EQ(ctx.seen, 3);
  EXPECT_EQ(r, 7);
  std::vector<prefix> all = walk_all();
  auto sb = bytes_of(all[10].key);
  std::vector<prefix> after;
  pt_walk_after_match(root_, sb.data(), all[10].len, collect, &after);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), all[10]);
  EXPECT_EQ(after.size(), all.size() - 10);
}

// A walk over a leaf list torn into a circle ends within the count and its margin.  (The
// visitor gives up on its own far beyond that, so an unbounded walk fails instead of hanging.)
TEST_F(PatriciaTest, WalksOverALeafListTornIntoACircleEnd) {
  prefix_source src(13);
  for (int i = 0; i < 10; i++) {
    while (insert(src.next(), 1) != PT_OK) {
    }
  }
  const std::vector<prefix> all = walk_all();
  ASSERT_EQ(pt_walk_bound(root_), 10u + PT_WALK_MARGIN);
  morva::test::TornLeafList torn(root_, 6, 2);
  ASSERT_TRUE(torn.torn());
  struct Count {
    uint64_t seen = 0;
  };
  auto count = [](pt_leaf*, void* c) { return ++static_cast<Count*>(c)->seen >= 100000 ? 1 : 0; };
  Count whole;
  EXPECT_EQ(pt_walk(root_, count, &whole), 0);
  EXPECT_EQ(whole.seen, pt_walk_bound(root_));
  Count after;
  auto start = bytes_of(all[1].key);
  EXPECT_EQ(pt_walk_after_match(root_, start.data(), all[1].len, count, &after), 0);
  EXPECT_EQ(after.seen, pt_walk_bound(root_));
}

TEST_F(PatriciaTest, LeafLayoutAndKeyAccess) {
  uint8_t key[16] = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff};
  pt_leaf* leaf = nullptr;
  ASSERT_EQ(pt_insert(&alloc_, root_, key, 32, 0xABCD0, &leaf), PT_OK);
  EXPECT_EQ(morva_leaf_route(leaf), 0xABCD0u);
  EXPECT_EQ(morva_leaf_len(leaf), 32);
  const uint8_t* k = nullptr;
  uint16_t len = 0;
  ASSERT_EQ(pt_get_key(leaf, &k, &len), 1);
  EXPECT_EQ(k, morva_leaf_key(leaf));
  EXPECT_EQ(len, 32);
  const uint8_t masked[16] = {0x20, 0x01, 0x0d, 0xb8};
  EXPECT_EQ(std::memcmp(k, masked, 16), 0) << "bits past the length are stored as zero";
  pt_leaf* again = nullptr;
  EXPECT_EQ(pt_insert(&alloc_, root_, masked, 32, 0x5550, &again), PT_EXISTS);
  EXPECT_EQ(again, leaf);
  EXPECT_EQ(morva_leaf_route(leaf), 0xABCD0u) << "an existing leaf keeps its route";
  pt_set_route(leaf, 0x4440);
  EXPECT_EQ(morva_leaf_route(pt_lookup(root_, key, 32, 1)), 0x4440u);
  morva_link route = 0;
  ASSERT_EQ(pt_delete(&alloc_, root_, key, 32, &route), PT_OK);
  EXPECT_EQ(route, 0x4440u);
}

TEST_F(PatriciaTest, BadArgumentsAreRefused) {
  uint8_t key[16] = {};
  EXPECT_EQ(pt_insert(&alloc_, root_, key, 129, 1, nullptr), PT_INVALID);
  EXPECT_EQ(pt_insert(&alloc_, root_, nullptr, 8, 1, nullptr), PT_INVALID);
  EXPECT_EQ(pt_insert(&alloc_, 0, key, 8, 1, nullptr), PT_INVALID);
  EXPECT_EQ(pt_delete(&alloc_, root_, key, 8, nullptr), PT_NOT_FOUND);
  EXPECT_EQ(pt_lookup(0, key, 8, 1), nullptr);
  EXPECT_EQ(pt_lookup(root_, key, 129, 1), nullptr);
  pt_leaf* leaves[PT_MAX_COVERING];
  uint32_t count = 0;
  EXPECT_EQ(pt_lookup_return_leafs(0, key, 128, leaves, &count), 0);
  EXPECT_EQ(count, 0u);
  uint16_t len = 0;
  EXPECT_EQ(pt_get_first_node(root_, key, &len, nullptr), nullptr) << "empty tree";
  EXPECT_EQ(pt_get_next_node(root_, key, &len, nullptr), nullptr);
  EXPECT_EQ(pt_get_key(nullptr, nullptr, nullptr), 0);
}

// Every allocation of a write may fail; the tree must then be exactly as before.  Where the
// write itself succeeds and only a direct table or a wider index cannot be had, the write
// stands and lookups read the plain nodes.
TEST_F(PatriciaTablesTest, AllocationFailureLeavesTreeUnchanged) {
  const tree_setup setups[] = {
      {-1, 0, 0}, {12, 2, kNoBudget}, {18, 2, kNoBudget}, {24, 2, kNoBudget}};
  for (const tree_setup& setup : setups) {
    SCOPED_TRACE(testing::PrintToString(setup));
    ASSERT_NO_FATAL_FAILURE(renew(setup));
    prefix_source src(23, short_floor_);
    std::map<prefix, morva_link> model;
    for (int i = 0; i < 1500; i++) {
      prefix p = src.next();
      if (insert(p, 8) == PT_OK) model[p] = 8;
    }
    int failures = 0;
    for (int i = 0; i < 600; i++) {
      prefix p = src.next();
      bool del = i % 2 && !model.empty();
      if (del) p = std::next(model.begin(), src.rng()() % model.size())->first;
      arena_.fail_after = 1 + static_cast<uint32_t>(src.rng()() % 4);
      int r = del ? remove(p) : insert(p, 12);
      arena_.fail_after = 0;
      if (r == PT_NOMEM) {
        failures++;
      } else if (r == PT_OK) {
        if (del) {
          model.erase(p);
        } else {
          model[p] = 12;
        }
      }
      if (i % 25 == 0) {
        ASSERT_NO_FATAL_FAILURE(check_against(model, src));
      }
    }
    ASSERT_NO_FATAL_FAILURE(check_against(model, src));
    ASSERT_NO_FATAL_FAILURE(check_bulk(model, src));
    EXPECT_GT(failures, 50);
    if (setup.min_weight != 0) {
      EXPECT_GT(most_tables_, 0u);
    }
    ASSERT_NO_FATAL_FAILURE(empty_and_check(&model));
  }
}

}  // namespace
