// Replicated AVL tree over records that carry their own links (see ravl.h).
#include "platform/tree/ravl.h"

#include <cstring>

namespace {

// Shared head: the live tree.  A replica holds only the way to it and the compare function.
constexpr uint32_t kSharedMagic = 0x52415648;   // "RAVH"
// Both magics sit in the first word of their layouts, so morva_resolve_tree can tell from words[0]
// alone which of the two a morva_ravl_head holds.
constexpr uint32_t kReplicaMagic = 0x5241564C;  // "RAVL"

// Laid over a morva_ravl_head in place. A root of 0 is the empty tree, and links_offset applies to
// each record alike, so records with links at different offsets can't share a tree.
struct shared_head {
  uint32_t magic;
  morva_link root;
  uint32_t count;
  uint32_t links_offset;
  uint32_t generation;  // bumped by every insert or remove that changes the tree
  uint32_t reserved[3];
};
// ravl_init_head copies this struct over the caller's whole head, so a size mismatch would overrun
// it or leave stale words behind.
static_assert(sizeof(shared_head) == sizeof(morva_ravl_head));

struct replica_head {
  uint32_t magic;
  uint32_t reserved;
  const shared_head* shared;  // process-local, so a full pointer
  ravl_compare_fn compare;
  uint64_t reserved2;
};
static_assert(sizeof(replica_head) == sizeof(morva_ravl_head));

// The iterator remembers the last record yielded and finds its successor from the root.
struct iterator_state {
  const morva_ravl_head* tree;
  // Link of the last record yielded. Once started is set, 0 here means the walk has ended.
  morva_link last;
  uint32_t started;
};
static_assert(sizeof(iterator_state) <= sizeof(ravl_iterator));

// A compare function must answer exactly 0, 1 or 2, not a signed difference like memcmp: lookup
// and insert take other nonzero values as less, while morva_remove_at takes them as a match.
constexpr int kGreater = 1;
constexpr int kLess = 2;

// Default order: the first four bytes as an unsigned number in host byte order, so 0x80000000
// sorts after 1. memcpy makes no demand on the alignment of key or record.
int morva_compare_first_words(const void* a, const void* b) {
  uint32_t x;
  uint32_t y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x > y ? kGreater : x < y ? kLess : 0;
}

struct resolved {
  const shared_head* head;
  ravl_compare_fn compare;
};

// Turns either kind of head into the live shared head and the compare function to use. A null
// tree, an unknown magic, or a replica whose target no longer carries the shared magic gives a
// null head, which callers must test first.
resolved morva_resolve_tree(const morva_ravl_head* tree) {
  if (tree == nullptr) return {nullptr, nullptr};
  uint32_t magic = tree->words[0];
  if (magic == kReplicaMagic) {
    auto* replica = reinterpret_cast<const replica_head*>(tree);
    // The target's magic is read again on each call, and a replica is not accepted as the target
    // of another replica.
    if (replica->shared == nullptr || replica->shared->magic != kSharedMagic) return {};
    return {replica->shared, replica->compare ? replica->compare : morva_compare_first_words};
  }
  if (magic == kSharedMagic) {
    return {reinterpret_cast<const shared_head*>(tree), morva_compare_first_words};
  }
  return {nullptr, nullptr};
}

// The record link must be nonzero; callers test for 0 before coming here.
morva_ravl_links* morva_links_of(const shared_head* head, morva_link record) {
  return reinterpret_cast<morva_ravl_links*>(static_cast<uint8_t*>(morva_link_ptr(record)) +
                                             head->links_offset);
}

// An empty subtree has height 0 and a leaf 1, so callers can subtract child heights without
// testing for missing children.
int32_t morva_height_of(const shared_head* head, morva_link record) {
  return record ? morva_links_of(head, record)->height : 0;
}

// Reads the heights stored in the children, so they must be right already; updates therefore run
// from the bottom up.
void morva_update_height(const shared_head* head, morva_link record) {
  morva_ravl_links* l = morva_links_of(head, record);
  int32_t hl = morva_height_of(head, l->left);
  int32_t hr = morva_height_of(head, l->right);
  l->height = (hl > hr ? hl : hr) + 1;
}

// Needs a left child at `top`. The pivot's right subtree holds keys between pivot and top, so it
// becomes top's left subtree. The caller must store the returned pivot where it had `top`, or the
// pivot drops out of the tree.
morva_link morva_rotate_right(const shared_head* head, morva_link top) {
  morva_ravl_links* t = morva_links_of(head, top);
  morva_link pivot = t->left;
  morva_ravl_links* p = morva_links_of(head, pivot);
  t->left = p->right;
  p->right = top;
  // top now hangs below pivot, so its height must be settled before pivot's is computed from it.
  morva_update_height(head, top);
  morva_update_height(head, pivot);
  return pivot;
}

morva_link morva_rotate_left(const shared_head* head, morva_link top) {
  morva_ravl_links* t = morva_links_of(head, top);
  morva_link pivot = t->right;
  morva_ravl_links* p = morva_links_of(head, pivot);
  t->right = p->left;
  p->left = top;
  morva_update_height(head, top);
  morva_update_height(head, pivot);
  return pivot;
}

// Restores the AVL balance at `record` after one of its subtrees changed height by one.
morva_link morva_rebalance(const shared_head* head, morva_link record) {
  // Comes first because the stored height may be stale, as it is for a successor that
  // morva_remove_at has just moved into a new place.
  morva_update_height(head, record);
  morva_ravl_links* l = morva_links_of(head, record);
  int32_t diff = morva_height_of(head, l->left) - morva_height_of(head, l->right);
  if (diff > 1) {
    morva_ravl_links* left = morva_links_of(head, l->left);
    // The inner grandchild is the higher one, so it is first turned outward. Inserting 3, 1, 2
    // leaves 3 with a left height of 2 and a right height of 0; rotating left at 1 and then right
    // at 3 puts 2 above 1 and 3. Equal grandchildren, possible after a removal, need just the
    // single rotation.
    if (morva_height_of(head, left->left) < morva_height_of(head, left->right)) {
      l->left = morva_rotate_left(head, l->left);
    }
    return morva_rotate_right(head, record);
  }
  if (diff < -1) {
    morva_ravl_links* right = morva_links_of(head, l->right);
    if (morva_height_of(head, right->right) < morva_height_of(head, right->left)) {
      l->right = morva_rotate_right(head, l->right);
    }
    return morva_rotate_left(head, record);
  }
  return record;
}

// Recursion depth is the tree's height, at most 1.44 log2(count) + 2.
morva_link morva_insert_at(const shared_head* head, morva_link at, morva_link record,
                           ravl_compare_fn compare, morva_link* found) {
  // The empty place is where the new record belongs. Its links are set here, and each caller up
  // the recursion stores the returned subtree root and rebalances.
  if (at == 0) {
    morva_ravl_links* l = morva_links_of(head, record);
    l->left = 0;
    l->right = 0;
    l->height = 1;
    *found = record;
    return record;
  }
  int c = compare(morva_link_ptr(record), morva_link_ptr(at));
  morva_ravl_links* l = morva_links_of(head, at);
  // An equal key leaves the links as they are and reports the resident record through *found; the
  // rebalancing on the way up then finds unchanged heights.
  if (c == 0) {
    *found = at;
    return at;
  }
  if (c == kGreater) {
    l->right = morva_insert_at(head, l->right, record, compare, found);
  } else {
    l->left = morva_insert_at(head, l->left, record, compare, found);
  }
  return morva_rebalance(head, at);
}

// Detaches the smallest record below `at` into *smallest.
morva_link morva_remove_min(const shared_head* head, morva_link at, morva_link* smallest) {
  // `at` must be nonzero. The smallest record has no left child, so its right subtree can take its
  // place directly.
  morva_ravl_links* l = morva_links_of(head, at);
  if (l->left == 0) {
    *smallest = at;
    return l->right;
  }
  l->left = morva_remove_min(head, l->left, smallest);
  return morva_rebalance(head, at);
}

morva_link morva_remove_at(const shared_head* head, morva_link at, const void* key,
                           ravl_compare_fn compare, morva_link* removed) {
  // Key not found: *removed keeps the caller's 0, and that is how ravl_remove tells a miss.
  if (at == 0) return 0;
  int c = compare(key, morva_link_ptr(at));
  morva_ravl_links* l = morva_links_of(head, at);
  if (c == kGreater) {
    l->right = morva_remove_at(head, l->right, key, compare, removed);
  } else if (c == kLess) {
    l->left = morva_remove_at(head, l->left, key, compare, removed);
  } else {
    *removed = at;
    // With one child or none, the remaining subtree is already balanced and moves up whole; the
    // callers above rebalance for the lost level.
    if (l->left == 0) return l->right;
    if (l->right == 0) return l->left;
    morva_link successor = 0;
    // The successor record is relinked rather than copied over, so records keep their addresses.
    // Removing 2 from a tree of 2 over 1 and 3 detaches 3 and leaves right as 0; 3 then takes 1 as
    // its left child and gets height 2.
    morva_link right = morva_remove_min(head, l->right, &successor);
    morva_ravl_links* s = morva_links_of(head, successor);
    s->left = l->left;
    s->right = right;
    return morva_rebalance(head, successor);
  }
  return morva_rebalance(head, at);
}

// Readers descend at most this many levels: no tree of 2^32 records is higher than 48, and a
// reader whose hold the writer evicted may meet links being rotated into a circle.
constexpr uint32_t kMaxDescent = 64;

// The key is passed to compare as the first argument and the record as the second, so kGreater
// leads right. A compare function given here must agree with the order the tree was built in.
void* morva_lookup(const morva_ravl_head* tree, const void* key, ravl_compare_fn compare) {
  resolved r = morva_resolve_tree(tree);
  if (r.head == nullptr || key == nullptr) return nullptr;
  if (compare == nullptr) compare = r.compare;
  morva_link at = r.head->root;
  for (uint32_t level = 0; at != 0 && level < kMaxDescent; ++level) {
    int c = compare(key, morva_link_ptr(at));
    if (c == 0) return morva_link_ptr(at);
    morva_ravl_links* l = morva_links_of(r.head, at);
    at = c == kGreater ? l->right : l->left;
  }
  return nullptr;
}

}  // namespace

extern "C" {

int ravl_replicate_head_node(const morva_ravl_head* shared, morva_ravl_head* replica,
                             ravl_compare_fn compare) {
  if (shared == nullptr || replica == nullptr || shared->words[0] != kSharedMagic) return 0;
  replica_head r{};
  r.magic = kReplicaMagic;
  r.shared = reinterpret_cast<const shared_head*>(shared);
  // A null compare is stored as it is; morva_resolve_tree puts the first-word compare in its place
  // on use.
  r.compare = compare;
  std::memcpy(replica, &r, sizeof r);
  return 1;
}

void* ravl_lookup(const morva_ravl_head* tree, const void* key) {
  return morva_lookup(tree, key, nullptr);
}

void* ravl_lookup_with_comp_func(const morva_ravl_head* tree, const void* key,
                                 ravl_compare_fn compare) {
  return morva_lookup(tree, key, compare);
}

void ravl_init_iterator(const morva_ravl_head* tree, ravl_iterator* it) {
  if (it == nullptr) return;
  std::memset(it, 0, sizeof *it);
  // With started at 0, the first ravl_get_next_node call goes to ravl_get_first_node, so a loop
  // can use ravl_get_next_node alone.
  iterator_state s{tree, 0, 0};
  std::memcpy(it, &s, sizeof s);
}

void* ravl_get_first_node(const morva_ravl_head* tree, ravl_iterator* it) {
  resolved r = morva_resolve_tree(tree);
  if (r.head == nullptr || it == nullptr) return nullptr;
  morva_link at = r.head->root;
  for (uint32_t level = 0; at != 0 && morva_links_of(r.head, at)->left != 0 && level < kMaxDescent;
       ++level) {
    at = morva_links_of(r.head, at)->left;
  }
  // An empty tree is saved as started with last 0, so the next step reports the end instead of
  // starting again.
  iterator_state s{tree, at, 1};
  std::memcpy(it, &s, sizeof s);
  return morva_link_ptr(at);
}

void* ravl_get_next_node(const morva_ravl_head* tree, ravl_iterator* it) {
  if (it == nullptr) return nullptr;
  iterator_state s;
  std::memcpy(&s, it, sizeof s);
  if (!s.started) return ravl_get_first_node(tree, it);
  resolved r = morva_resolve_tree(tree);
  if (r.head == nullptr || s.last == 0) return nullptr;
  // The smallest record greater than the last one yielded, found from the root so that the
  // step stays right even when the writer rebalanced in between.
  const void* last = morva_link_ptr(s.last);
  // The last record need not still be in the tree, but its memory must stay readable because
  // compare reads its key. With 20 above 10 and 30 and last at 10, 20 is greater and is noted, 10
  // is not, and the descent ends with 20. After 30 nothing is greater and next stays 0.
  morva_link at = r.head->root;
  morva_link next = 0;
  for (uint32_t level = 0; at != 0 && level < kMaxDescent; ++level) {
    morva_ravl_links* l = morva_links_of(r.head, at);
    if (r.compare(morva_link_ptr(at), last) == kGreater) {
      next = at;
      at = l->left;
    } else {
      at = l->right;
    }
  }
  s.last = next;
  std::memcpy(it, &s, sizeof s);
  return morva_link_ptr(next);
}

void ravl_init_head(morva_ravl_head* shared, uint32_t links_offset) {
  if (shared == nullptr) return;
  // Root and count start at 0. Records of an earlier tree are neither visited nor released.
  shared_head h{};
  h.magic = kSharedMagic;
  h.links_offset = links_offset;
  // A head made again in place keeps moving its generation, so no reader's saved answer about the
  // old tree can pass for one about the new.
  if (shared->words[0] == kSharedMagic) {
    h.generation = reinterpret_cast<const shared_head*>(shared)->generation + 1;
  }
  std::memcpy(shared, &h, sizeof h);
}

void* ravl_insert(morva_ravl_head* shared, void* record, ravl_compare_fn compare) {
  // The writer calls take the shared head itself; a replica fails this magic test.
  if (shared == nullptr || record == nullptr || shared->words[0] != kSharedMagic) return nullptr;
  auto* head = reinterpret_cast<shared_head*>(shared);
  if (compare == nullptr) compare = morva_compare_first_words;
  morva_link found = 0;
  // A rotation can change the top record, so the root is stored again after each insert.
  head->root = morva_insert_at(head, head->root, morva_ptr_link(record), compare, &found);
  if (found == morva_ptr_link(record)) {
    head->count++;
    head->generation++;
  }
  return morva_link_ptr(found);
}

void* ravl_remove(morva_ravl_head* shared, const void* key, ravl_compare_fn compare) {
  if (shared == nullptr || key == nullptr || shared->words[0] != kSharedMagic) return nullptr;
  auto* head = reinterpret_cast<shared_head*>(shared);
  if (compare == nullptr) compare = morva_compare_first_words;
  morva_link removed = 0;
  head->root = morva_remove_at(head, head->root, key, compare, &removed);
  if (removed != 0) {
    head->count--;
    head->generation++;
  }
  // The record is unlinked but not freed, and its old link fields are not cleared; its memory
  // stays the caller's concern.
  return morva_link_ptr(removed);
}

const uint32_t* ravl_generation_word(const morva_ravl_head* tree) {
  resolved r = morva_resolve_tree(tree);
  return r.head ? &r.head->generation : nullptr;
}

uint32_t ravl_count(const morva_ravl_head* tree) {
  resolved r = morva_resolve_tree(tree);
  // A bad head gives 0, the same as an empty tree.
  return r.head ? r.head->count : 0;
}

}  // extern "C"
