// Route tree: a multibit trie of stride 6 over the prefix bits, with popcount-compressed arrays
// per node, and the leaves on a doubly linked list in key order.
//
// A node at bit offset o holds the prefixes of lengths o+1 .. o+6 whose first o bits are the
// node's path: lengths o+1 .. o+5 in `inner` (heap positions (1 << l) + v for the l-bit value v)
// and length o+6 in `full` (bit v for the 6-bit value v).  Its children, one per set bit of
// `ext`, sit by value in one array that starts on a 32-byte boundary, so that an entry is one
// cache line; its leaf links sit in another, inner positions first, then the full slots, both
// in bit order, each with a copy of its leaf's route link.  ::/0 hangs off the header.
//
// A child whose subtree holds a single leaf is not a node but a lone-leaf entry in the parent's
// children array: it links that leaf and carries a copy of its prefix and route link, so a
// lookup that reaches it decides and answers there instead of walking the sparse levels below.  Every other child holds at
// least two leaves; inserts split a lone entry and deletes fold a subtree that shrinks to one
// leaf back into one, so the shape depends only on the set of prefixes.
//
// Longest-match lookups start from a direct index over the key's first 12, 18 or 24 bits (by
// the tree's size), which names the node at that depth and so skips the top levels.  A lookup
// then reads one 32-byte entry per 6 bits down to where the table's paths part, and answers
// with the route link and length without reading the leaf; the leaf-link array of the deepest
// node that matched is fetched while the descent goes on.
#include "platform/tree/patricia.h"

#include <cstring>
#include <initializer_list>
#include <iterator>

namespace {

using u128 = unsigned __int128;

constexpr uint32_t kHeaderMagic = 0x50545245;  // "PTRE"
constexpr uint32_t kStride = 6;

struct pt_node {
  uint64_t ext;         // children present, by 6-bit slot
  uint64_t full;        // prefixes of length o+6, by 6-bit slot
  uint64_t inner;       // prefixes of lengths o+1..o+5, by heap position 2..63
  morva_link children;  // popcount(ext) nodes, or kLoneLeaf
  morva_link leaves;    // popcount(inner) + popcount(full) leaf_refs, or the lone leaf
};
static_assert(sizeof(pt_node) == 32);

// A node's link to one of its leaves, with a copy of the leaf's route link beside it, so that a
// lookup answers without reading the leaf.  pt_set_route keeps the copy up to date.
struct leaf_ref {
  morva_link leaf;
  morva_link route;
};
static_assert(sizeof(leaf_ref) == 8);

// `children` of a lone-leaf entry (bitmaps zero, `leaves` the leaf itself); never a record's
// address, as records are 8-aligned.
constexpr morva_link kLoneLeaf = 1;

struct pt_header {
  uint32_t magic;
  uint32_t count;
  uint32_t generation;  // changes with every insert and delete; never 0
  morva_link first;  // key-ordered list of all leaves
  morva_link last;
  uint64_t bytes;  // held in the segment, this header included
  pt_node root;    // offset 0
  // Lookup index: 2^index_bits words by the key's first index_bits bits, or none (0 bits).
  morva_link index;
  uint8_t index_bits;
  uint8_t index_fixed;  // width set by the owner, not chosen from the count
  uint8_t reserved[2];
  leaf_ref default_ref;  // ::/0
  // Direct tables under dense index nodes (see direct_table): how many there are, the weight a
  // node needs for one (chosen by the last census within the byte budget), the least that
  // weight may be (0: no tables), the budget in bytes per leaf, and the count at the census.
  uint32_t table_count;
  uint32_t table_min;
  uint32_t table_floor;
  uint32_t table_per_leaf;
  uint32_t census_count;
};

// An index word: the node at offset index_bits on that path, or (kIndexLone) the one leaf below
// a lone entry higher up, or 0; kIndexShort when a prefix of at most index_bits bits may cover
// the path, which the index does not record, so the lookup takes the full path from the root.
constexpr uint32_t kIndexShort = 1;
constexpr uint32_t kIndexLone = 2;
// A node word may name the node's direct table instead (links are 8-aligned, so bit 2 is free).
constexpr uint32_t kIndexTable = 4;
constexpr uint32_t kIndexTags = 7;
constexpr uint32_t kIndexWidths[] = {0, 12, 18, 24};

// A direct table under the node at the index's depth D stands for that node and its children at
// D+6: one entry per value of the key's 12 bits past D, read in one load, names where the
// descent goes on at D+12 (the entry there, or the lone entry at D+6 on the path, or nothing)
// and the longest match of lengths D+1..D+12 on the path, as a link to its leaf_ref.  A hit then
// reads one entry where it read two nodes.  The entries refer only to arrays that the node and
// its children point to (never to the node itself, which moves with its siblings), so a change
// above D only rewrites the node link beside them; a change within D..D+11 on a tabled path
// rewrites the entries it may have moved, after it has been made.
constexpr uint32_t kTableBits = 12;
constexpr uint32_t kTableEntries = 1u << kTableBits;

// One 64-bit word, written with one store: the low half the best match's leaf_ref link, the
// high half the next entry's link; the best match's length past D (0..12) sits in their free
// low bits, three in the low half and one in the high half.  A best link of 0 is ::/0.
using table_entry = uint64_t;

struct direct_table {
  morva_link node;  // the node at D the table stands for
  uint32_t reserved;
  // The node's 6-bit slots with anything under them (a child or a match): under the others
  // every entry is empty, and a lookup that knows it need not wait for its entry.
  uint64_t live;
  table_entry entries[kTableEntries];
};
constexpr uint32_t kTableBytes = sizeof(direct_table);

struct leaf_rec {
  morva_link next;  // key order
  morva_link prev;
  morva_link tree;  // the tree's header, for pt_set_route to find the lone entry's copy
  morva_link route;
  uint16_t length;
  uint8_t reserved_18;
  uint8_t key[16];
  uint8_t reserved_35[5];
};
static_assert(offsetof(leaf_rec, route) == MORVA_LEAF_ROUTE_OFFSET);
static_assert(offsetof(leaf_rec, length) == MORVA_LEAF_LEN_OFFSET);
static_assert(offsetof(leaf_rec, key) == MORVA_LEAF_KEY_OFFSET);
static_assert(sizeof(leaf_rec) == 40);

// The cursor the walks' callers hand in: the leaf last yielded and the tree's generation then.
struct cursor_rec {
  morva_link leaf;
  uint32_t generation;
};
static_assert(sizeof(cursor_rec) == 8);

// ---- bits and masks ----------------------------------------------------------------------

// Keys are big-endian bytes, loaded as two words (the leaf's key sits at an odd offset).
u128 morva_load_key(const uint8_t* bytes) {
  uint64_t hi;
  uint64_t lo;
  std::memcpy(&hi, bytes, sizeof hi);
  std::memcpy(&lo, bytes + 8, sizeof lo);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  hi = __builtin_bswap64(hi);
  lo = __builtin_bswap64(lo);
#endif
  return (u128{hi} << 64) | lo;
}

void morva_store_key(u128 k, uint8_t* bytes) {
  for (int i = 15; i >= 0; i--) {
    bytes[i] = static_cast<uint8_t>(k);
    k >>= 8;
  }
}

u128 morva_prefix_mask(uint32_t length) {
  return length == 0 ? u128{0} : ~u128{0} << (128 - length);
}

// The 6 key bits from offset o; bits past 128 read as zero.
uint32_t morva_slot_at(u128 k, uint32_t o) {
  return static_cast<uint32_t>((k << o) >> 122);
}

uint64_t morva_below(uint32_t bit) {
  return (uint64_t{1} << bit) - 1;
}

uint32_t morva_popcount(uint64_t x) {
  return static_cast<uint32_t>(__builtin_popcountll(x));
}

constexpr uint32_t morva_heap_pos(uint32_t l, uint32_t v) {
  return (1u << l) + v;
}

// For r = 0..5, the inner positions of prefixes at most r bits into the node.
constexpr uint64_t kShorterThan[kStride] = {0x3, 0xF, 0xFF, 0xFFFF, 0xFFFFFFFF, ~uint64_t{0}};

// For each slot, the inner positions whose prefixes it extends.
struct path_masks {
  uint64_t m[64];
  constexpr path_masks() : m() {
    for (uint32_t b = 0; b < 64; b++) {
      uint64_t mask = 0;
      for (uint32_t l = 1; l < kStride; l++) mask |= uint64_t{1} << morva_heap_pos(l, b >> (6 - l));
      m[b] = mask;
    }
  }
};
constexpr path_masks kPathMasks;

// For each inner position, the positions of it and of everything below it.
struct sub_masks {
  uint64_t m[64];
  constexpr sub_masks() : m() {
    for (uint32_t l = 1; l < kStride; l++) {
      for (uint32_t v = 0; v < (1u << l); v++) {
        uint64_t mask = 0;
        for (uint32_t d = l; d < kStride; d++) {
          uint32_t span = 1u << (d - l);
          for (uint32_t w = v * span; w < (v + 1) * span; w++)
            mask |= uint64_t{1} << morva_heap_pos(d, w);
        }
        m[morva_heap_pos(l, v)] = mask;
      }
    }
  }
};
constexpr sub_masks kSubMasks;

// Slots [v << (6 - l), (v + 1) << (6 - l)) as a mask.
uint64_t morva_slot_range(uint32_t l, uint32_t v) {
  uint32_t span = 1u << (kStride - l);
  uint64_t ones = span == 64 ? ~uint64_t{0} : (uint64_t{1} << span) - 1;
  return ones << (v * span);
}

// ---- records -----------------------------------------------------------------------------

pt_header* morva_header_of(morva_link root) {
  auto* h = morva_link_to<pt_header>(root);
  return h != nullptr && h->magic == kHeaderMagic ? h : nullptr;
}

leaf_rec* morva_leaf_of(morva_link link) {
  return morva_link_to<leaf_rec>(link);
}

pt_node* morva_children_of(const pt_node* n) {
  return morva_link_to<pt_node>(n->children);
}

pt_node* morva_child_at(const pt_node* n, uint32_t slot) {
  return morva_children_of(n) + morva_popcount(n->ext & morva_below(slot));
}

uint32_t morva_leaf_total(const pt_node* n) {
  return morva_popcount(n->inner) + morva_popcount(n->full);
}

// A node's leaf links, inner positions first, then the full slots, both in bit order.
leaf_ref* morva_leaf_links(pt_node* n) {
  return morva_link_to<leaf_ref>(n->leaves);
}
const leaf_ref* morva_leaf_links(const pt_node* n) {
  return morva_link_to<const leaf_ref>(n->leaves);
}

leaf_ref morva_ref_of(morva_link leaf) {
  return leaf_ref{leaf, leaf ? morva_link_to<const leaf_rec>(leaf)->route : 0};
}

// Frees a node's leaf-link array, if it has one.
void morva_free_links(const tree_alloc* a, pt_header* h, pt_node* n);

uint32_t morva_inner_index(const pt_node* n, uint32_t pos) {
  return morva_popcount(n->inner & morva_below(pos));
}

uint32_t morva_full_index(const pt_node* n, uint32_t slot) {
  return morva_popcount(n->inner) + morva_popcount(n->full & morva_below(slot));
}

bool morva_is_lone(const pt_node* n) {
  return n->children == kLoneLeaf;
}

u128 morva_leaf_key_bits(const leaf_rec* leaf) {
  return morva_load_key(leaf->key);
}

// Whether the prefix key/length covers k and is at most qlen long.
bool morva_prefix_covers(u128 key, uint32_t length, u128 k, uint32_t qlen) {
  return length <= qlen && ((k ^ key) & morva_prefix_mask(length)) == 0;
}

bool morva_leaf_covers(const leaf_rec* leaf, u128 k, uint32_t qlen) {
  return morva_prefix_covers(morva_leaf_key_bits(leaf), leaf->length, k, qlen);
}

// A lone entry keeps a copy of its leaf's prefix in the unused bitmap words, and of its route
// link beside the length, so that a lookup decides on it and answers without reading the leaf:
// the leaf is then fetched only by a caller that wants its key, off the chain of dependent loads.
// pt_set_route keeps the copy of the route up to date.
pt_node morva_lone_entry(morva_link link) {
  const leaf_rec* leaf = morva_leaf_of(link);
  u128 key = morva_leaf_key_bits(leaf);
  pt_node n{};
  n.ext = static_cast<uint64_t>(key >> 64);
  n.full = static_cast<uint64_t>(key);
  n.inner = leaf->length | (uint64_t{leaf->route} << 32);
  n.children = kLoneLeaf;
  n.leaves = link;
  return n;
}

u128 morva_lone_key(const pt_node* n) {
  return (u128{n->ext} << 64) | n->full;
}
uint32_t morva_lone_length(const pt_node* n) {
  return static_cast<uint32_t>(n->inner);
}
morva_link morva_lone_route(const pt_node* n) {
  return static_cast<morva_link>(n->inner >> 32);
}

bool morva_lone_covers(const pt_node* n, u128 k, uint32_t qlen) {
  return morva_prefix_covers(morva_lone_key(n), morva_lone_length(n), k, qlen);
}

bool morva_lone_is(const pt_node* n, u128 k, uint32_t length) {
  return morva_lone_length(n) == length && morva_lone_key(n) == k;
}

// ---- readers -----------------------------------------------------------------------------

// How a lookup reads the tree: plain loads, or loads that also count the cache lines they
// touch (pt_lookup_lines), from one body of code so that the count is of the real lookup.
struct plain_reads {
  void touch(const void*, size_t) {}
};

struct counted_reads {
  static constexpr uint32_t kMax = 192;
  uintptr_t lines[kMax];
  uint32_t count = 0;
  void touch(const void* p, size_t size) {
    auto first = reinterpret_cast<uintptr_t>(p) >> 6;
    auto last = (reinterpret_cast<uintptr_t>(p) + size - 1) >> 6;
    for (uintptr_t line = first; line <= last; line++) {
      bool seen = false;
      for (uint32_t i = 0; i < count && !seen; i++) seen = lines[i] == line;
      if (!seen && count < kMax) lines[count++] = line;
    }
  }
};

template <class Reads>
const pt_node* morva_read_node(const pt_node* n, Reads& reads) {
  reads.touch(n, sizeof *n);
  return n;
}

// Appends every leaf covering k with length <= qlen from the node at offset o down, least
// specific first.
template <class Reads>
uint32_t morva_collect_from(const pt_node* node, uint32_t o, u128 k, uint32_t qlen, pt_leaf** out,
                            uint32_t n, Reads& reads) {
  for (;;) {
    morva_read_node(node, reads);
    uint32_t slot = morva_slot_at(k, o);
    uint32_t rem = qlen - o;
    uint64_t m = node->inner & kPathMasks.m[slot];
    if (rem < kStride) m &= kShorterThan[rem];
    bool full = rem >= kStride && ((node->full >> slot) & 1);
    if (m != 0 || full) {
      const leaf_ref* links = morva_leaf_links(node);
      while (m != 0) {
        uint32_t pos = static_cast<uint32_t>(__builtin_ctzll(m));
        const leaf_ref* ref = links + morva_inner_index(node, pos);
        reads.touch(ref, sizeof ref->leaf);
        out[n++] = morva_link_to<pt_leaf>(ref->leaf);
        m &= m - 1;
      }
      if (full) {
        const leaf_ref* ref = links + morva_full_index(node, slot);
        reads.touch(ref, sizeof ref->leaf);
        out[n++] = morva_link_to<pt_leaf>(ref->leaf);
      }
    }
    if (rem <= kStride || !((node->ext >> slot) & 1)) break;
    node = morva_read_node(morva_child_at(node, slot), reads);
    o += kStride;
    if (morva_is_lone(node)) {
      if (morva_lone_covers(node, k, qlen)) {
        out[n++] = morva_link_to<pt_leaf>(node->leaves);
      }
      break;
    }
  }
  return n;
}

// The index word on k's path; the tree has an index.
const uint32_t* morva_index_slot(const pt_header* h, u128 k) {
  return morva_link_to<const uint32_t>(h->index) + static_cast<uint32_t>(k >> (128 - h->index_bits));
}

uint32_t morva_index_at(const pt_header* h, u128 k) {
  return *morva_index_slot(h, k);
}

// Whether the index can answer a query of qlen bits on k's path.
bool morva_index_serves(const pt_header* h, uint32_t qlen) {
  return h->index_bits != 0 && qlen >= h->index_bits;
}

// The node a node word names, through its table when it has one.
template <class Reads>
const pt_node* morva_word_node(uint32_t word, Reads& reads) {
  morva_link link = word & ~kIndexTags;
  if (word & kIndexTable) {
    const auto* t = morva_link_to<const direct_table>(link);
    reads.touch(&t->node, sizeof t->node);
    link = t->node;
  }
  return morva_link_to<const pt_node>(link);
}

table_entry morva_entry_pack(const leaf_ref* best, uint32_t depth, const pt_node* next) {
  uint64_t low = morva_ptr_link(best) | (depth & 7);
  uint64_t high = morva_ptr_link(next) | (depth >> 3);
  return low | (high << 32);
}

uint32_t morva_entry_depth(table_entry e) {
  return static_cast<uint32_t>((e & 7) | ((e >> 29) & 8));
}

const leaf_ref* morva_entry_best(table_entry e) {
  return morva_link_to<const leaf_ref>(static_cast<morva_link>(e) & ~7u);
}

const pt_node* morva_entry_next(table_entry e) {
  return morva_link_to<const pt_node>(static_cast<morva_link>(e >> 32) & ~7u);
}

// Whether a lookup of qlen bits takes the table: its entries hold matches up to D+12 bits.
bool morva_table_serves(const pt_header* h, uint32_t qlen) {
  return qlen >= h->index_bits + kTableBits;
}

uint32_t morva_table_pos(const pt_header* h, u128 k) {
  return static_cast<uint32_t>((k << h->index_bits) >> (128 - kTableBits));
}

// The entry of k's path in the table.
const table_entry* morva_table_entry(const pt_header* h, const direct_table* t, u128 k) {
  return t->entries + morva_table_pos(h, k);
}

// Whether the entry of k's path, in its table, may hold anything.  The table's first line is
// read by every lookup through it and stays in cache, while its entries are spread over 32 KiB:
// a lookup that finds nothing there is answered without the entry.
template <class Reads>
bool morva_table_live(const pt_header* h, const table_entry* entry, u128 k, Reads& reads) {
  uint32_t pos = morva_table_pos(h, k);
  const auto* t = reinterpret_cast<const direct_table*>(
      reinterpret_cast<const uint8_t*>(entry - pos) - offsetof(direct_table, entries));
  reads.touch(&t->live, sizeof t->live);
  return (t->live >> (pos >> kStride)) & 1;
}

template <class Reads>
bool morva_leaf_covers_read(morva_link link, u128 k, uint32_t qlen, Reads& reads) {
  const leaf_rec* leaf = morva_leaf_of(link);
  reads.touch(leaf, sizeof *leaf);
  return morva_leaf_covers(leaf, k, qlen);
}

// Appends every leaf covering k with length <= qlen, least specific first.
template <class Reads>
uint32_t morva_collect_covering(const pt_header* h, u128 k, uint32_t qlen, pt_leaf** out,
                                Reads& reads) {
  reads.touch(h, sizeof *h);
  uint32_t n = 0;
  if (h->default_ref.leaf != 0) out[n++] = morva_link_to<pt_leaf>(h->default_ref.leaf);
  if (qlen == 0) return n;
  if (!morva_index_serves(h, qlen)) return morva_collect_from(&h->root, 0, k, qlen, out, n, reads);
  const uint32_t* slot = morva_index_slot(h, k);
  reads.touch(slot, sizeof *slot);
  uint32_t word = *slot;
  if (word & kIndexShort) return morva_collect_from(&h->root, 0, k, qlen, out, n, reads);
  morva_link link = word & ~kIndexTags;
  if (link == 0) return n;
  if (word & kIndexLone) {
    if (morva_leaf_covers_read(link, k, qlen, reads)) out[n++] = morva_link_to<pt_leaf>(link);
    return n;
  }
  return morva_collect_from(morva_word_node(word, reads), h->index_bits, k, qlen, out, n, reads);
}

// The deepest match of a descent so far: its reference in its node (or the header's ::/0) and
// its length.
struct longest_best {
  const leaf_ref* ref;
  uint32_t length;
};

// One level of a longest-match descent: *best moves to the node's deepest match on k's path, if
// it has one, and the result is the child to read next, or null where the descent ends.  Each
// level picks its candidate without branching, so that only the end of the descent is a branch
// the processor cannot foresee; the leaf-link array is read once, for the deepest node that
// matched, and fetched while the descent goes on.
template <class Reads>
const pt_node* morva_longest_level(const pt_node* node, uint32_t o, u128 k, uint32_t qlen,
                                   longest_best* best, Reads& reads) {
  morva_read_node(node, reads);
  uint32_t slot = morva_slot_at(k, o);
  uint32_t rem = qlen - o;
  uint64_t m =
      node->inner & kPathMasks.m[slot] & kShorterThan[rem < kStride - 1 ? rem : kStride - 1];
  bool full = rem >= kStride && ((node->full >> slot) & 1);
  uint32_t inner_count = morva_popcount(node->inner);
  uint32_t deepest_inner = 63 - static_cast<uint32_t>(__builtin_clzll(m | 1));
  uint32_t idx = full ? inner_count + morva_popcount(node->full & morva_below(slot))
                      : morva_popcount(node->inner & morva_below(deepest_inner));
  // Heap position (1 << l) + v is a prefix l bits into the node.
  uint32_t depth = full ? kStride : 31 - static_cast<uint32_t>(__builtin_clz(deepest_inner | 1));
  bool hit = full || m != 0;
  best->ref = hit ? morva_leaf_links(node) + idx : best->ref;
  best->length = hit ? o + depth : best->length;
  __builtin_prefetch(best->ref);
  if (rem <= kStride || !((node->ext >> slot) & 1)) return nullptr;
  const pt_node* child = morva_child_at(node, slot);
  __builtin_prefetch(child);
  return child;
}

// The answer a leaf gives, read from the leaf itself.
pt_match morva_leaf_match(morva_link link) {
  const leaf_rec* leaf = morva_leaf_of(link);
  if (leaf == nullptr) return pt_match{};
  return pt_match{morva_link_to<pt_leaf>(link), leaf->route, leaf->length};
}

pt_match morva_lone_match(const pt_node* lone) {
  return pt_match{morva_link_to<pt_leaf>(lone->leaves), morva_lone_route(lone),
                  morva_lone_length(lone)};
}

pt_match morva_best_match(const longest_best& best) {
  return pt_match{morva_link_to<pt_leaf>(best.ref->leaf), best.ref->route,
                  best.ref->leaf ? best.length : 0};
}

// Where a longest-match lookup goes after the tree's header: the first node to descend from
// (and its offset), or the table entry to read first (*entry, the table's offset in *o), or,
// with neither, the answer itself in *found.  The entry is fetched, not read.
template <class Reads>
const pt_node* morva_longest_start(const pt_header* h, u128 k, uint32_t qlen, uint32_t* o,
                                   const table_entry** entry, pt_match* found, Reads& reads) {
  reads.touch(h, sizeof *h);
  *o = 0;
  *entry = nullptr;
  *found = morva_best_match(longest_best{&h->default_ref, 0});
  if (qlen == 0) return nullptr;
  if (!morva_index_serves(h, qlen)) return &h->root;
  const uint32_t* slot = morva_index_slot(h, k);
  reads.touch(slot, sizeof *slot);
  uint32_t word = *slot;
  if (word & kIndexShort) return &h->root;
  morva_link link = word & ~kIndexTags;
  if (link == 0) return nullptr;
  if (word & kIndexLone) {
    if (morva_leaf_covers_read(link, k, qlen, reads)) *found = morva_leaf_match(link);
    return nullptr;
  }
  *o = h->index_bits;
  if ((word & kIndexTable) && morva_table_serves(h, qlen)) {
    *entry = morva_table_entry(h, morva_link_to<const direct_table>(link), k);
    __builtin_prefetch(*entry);
    return nullptr;
  }
  return morva_word_node(word, reads);
}

// The table's part of a descent from offset o: *best moves to the entry's match, if it has
// one, and the result is the entry to read next (at o+12, or the lone entry at o+6 on the
// path), or null where the descent ends.
template <class Reads>
const pt_node* morva_table_step(const table_entry* at, uint32_t o, longest_best* best,
                                Reads& reads) {
  reads.touch(at, sizeof *at);
  table_entry e = *at;
  const leaf_ref* ref = morva_entry_best(e);
  best->ref = ref != nullptr ? ref : best->ref;
  best->length = ref != nullptr ? o + morva_entry_depth(e) : best->length;
  __builtin_prefetch(best->ref);
  const pt_node* next = morva_entry_next(e);
  __builtin_prefetch(next);
  return next;
}

// The end of a descent that reached `child`: a lone entry answers by itself (*lone then names
// it when it covers the key).  Result: true when the descent goes on into child.
bool morva_longest_enters(const pt_node* child, u128 k, uint32_t qlen, const pt_node** lone) {
  if (!morva_is_lone(child)) return true;
  if (morva_lone_covers(child, k, qlen)) *lone = child;
  return false;
}

// The most specific leaf covering k with length <= qlen, with its route and length, all from
// the tree's own records: the leaf itself is not read.
template <class Reads>
pt_match morva_longest_match(const pt_header* h, u128 k, uint32_t qlen, Reads& reads) {
  uint32_t o;
  const table_entry* entry;
  pt_match found;
  const pt_node* next = morva_longest_start(h, k, qlen, &o, &entry, &found, reads);
  longest_best best{&h->default_ref, 0};
  if (entry != nullptr) {
    if (!morva_table_live(h, entry, k, reads)) return found;
    next = morva_table_step(entry, o, &best, reads);
    o += kTableBits;
  } else if (next == nullptr) {
    return found;
  }
  // next: the entry at offset o to read (the start node itself, which is never lone).
  while (next != nullptr) {
    morva_read_node(next, reads);
    const pt_node* lone = nullptr;
    if (!morva_longest_enters(next, k, qlen, &lone)) {
      if (lone != nullptr) return morva_lone_match(lone);
      break;
    }
    next = morva_longest_level(next, o, k, qlen, &best, reads);
    o += kStride;
  }
  reads.touch(best.ref, sizeof *best.ref);
  return morva_best_match(best);
}

// Lookups kept in flight by the bulk lookup: enough to cover a memory access's latency with
// the work of the others, few enough that their state stays in registers and L1.
constexpr uint32_t kBulkInFlight = 64;

// A descent of the bulk lookup, between two of its reads.
struct bulk_walk {
  u128 k;
  const pt_node* node;       // read next, at offset o
  const table_entry* entry;  // or this, first, for a table at offset o
  longest_best best;
  uint32_t o;
  uint32_t slot;  // the key's place in its group
};

// How a descent of the bulk lookup ended.
enum class bulk_end : uint8_t { found, best, lone };

// The longest match of every 16-byte key (full length), keys[i] at keys + 16 i, into out[i]:
// groups of kBulkInFlight lookups advance one level each in turn, so that each level's reads of
// the group are in flight together.
void morva_longest_bulk(const pt_header* h, const uint8_t* keys, uint32_t n, pt_match* out) {
  plain_reads reads;
  bulk_walk walks[kBulkInFlight];
  longest_best bests[kBulkInFlight];
  const pt_node* lones[kBulkInFlight];
  bulk_end ends[kBulkInFlight];
  for (uint32_t first = 0; first < n; first += kBulkInFlight) {
    uint32_t count = n - first < kBulkInFlight ? n - first : kBulkInFlight;
    // The index words first, all fetched before any is read.
    for (uint32_t s = 0; s < count; s++) {
      walks[s].k = morva_load_key(keys + 16 * (first + s));
      if (morva_index_serves(h, PT_MAX_LENGTH)) __builtin_prefetch(morva_index_slot(h, walks[s].k));
    }
    uint32_t busy = 0;  // the walks still descending sit at the front
    for (uint32_t s = 0; s < count; s++) {
      bulk_walk w = walks[s];
      w.slot = s;
      w.best = longest_best{&h->default_ref, 0};
      ends[s] = bulk_end::found;
      w.node = morva_longest_start(h, w.k, PT_MAX_LENGTH, &w.o, &w.entry, &out[first + s], reads);
      if (w.node != nullptr || w.entry != nullptr) walks[busy++] = w;
    }
    while (busy != 0) {
      uint32_t still = 0;
      for (uint32_t s = 0; s < busy; s++) {
        bulk_walk w = walks[s];
        const pt_node* child;
        if (w.entry != nullptr) {
          child = morva_table_step(w.entry, w.o, &w.best, reads);
          w.entry = nullptr;
          w.o += kTableBits;
        } else {
          child = morva_longest_level(w.node, w.o, w.k, PT_MAX_LENGTH, &w.best, reads);
          w.o += kStride;
        }
        if (child == nullptr) {
          bests[w.slot] = w.best;
          ends[w.slot] = bulk_end::best;
          continue;
        }
        w.node = child;
        walks[still++] = w;
      }
      // The children this pass fetched: a lone entry ends its descent, the others go on.
      busy = 0;
      for (uint32_t s = 0; s < still; s++) {
        bulk_walk w = walks[s];
        const pt_node* lone = nullptr;
        if (morva_longest_enters(w.node, w.k, PT_MAX_LENGTH, &lone)) {
          walks[busy++] = w;
        } else if (lone != nullptr) {
          lones[w.slot] = lone;
          ends[w.slot] = bulk_end::lone;
        } else {
          bests[w.slot] = w.best;
          ends[w.slot] = bulk_end::best;
        }
      }
    }
    for (uint32_t s = 0; s < count; s++) {
      if (ends[s] == bulk_end::best) out[first + s] = morva_best_match(bests[s]);
      if (ends[s] == bulk_end::lone) out[first + s] = morva_lone_match(lones[s]);
    }
  }
}

// Where the link of exactly k/length lives, or null.
morva_link* morva_locate(pt_header* h, u128 k, uint32_t length) {
  if (length == 0) return h->default_ref.leaf ? &h->default_ref.leaf : nullptr;
  pt_node* node = &h->root;
  uint32_t o = 0;
  // Below the index's depth the index names the node on the path (prefixes above it do not
  // matter here); a lone word names only a leaf, so that rare case starts from the root.
  if (h->index_bits != 0 && length > h->index_bits) {
    uint32_t word = morva_index_at(h, k);
    if ((word & ~kIndexTags) == 0) return nullptr;
    if ((word & kIndexLone) == 0) {
      plain_reads reads;
      node = const_cast<pt_node*>(morva_word_node(word, reads));
      o = h->index_bits;
    }
  }
  while (length - o > kStride) {
    uint32_t slot = morva_slot_at(k, o);
    if (!((node->ext >> slot) & 1)) return nullptr;
    node = morva_child_at(node, slot);
    o += kStride;
    if (morva_is_lone(node)) {
      return morva_lone_is(node, k, length) ? &node->leaves : nullptr;
    }
  }
  uint32_t rem = length - o;
  uint32_t slot = morva_slot_at(k, o);
  if (rem == kStride) {
    if (!((node->full >> slot) & 1)) return nullptr;
    return &morva_leaf_links(node)[morva_full_index(node, slot)].leaf;
  }
  uint32_t pos = morva_heap_pos(rem, slot >> (kStride - rem));
  if (!((node->inner >> pos) & 1)) return nullptr;
  return &morva_leaf_links(node)[morva_inner_index(node, pos)].leaf;
}

// The lone entry that stands for the leaf `link` of k/length, or null when the leaf sits in a
// node's leaf links.
pt_node* morva_lone_holding(pt_header* h, u128 k, uint32_t length, morva_link link) {
  pt_node* node = &h->root;
  uint32_t o = 0;
  while (length > o + kStride) {
    uint32_t slot = morva_slot_at(k, o);
    if (!((node->ext >> slot) & 1)) return nullptr;
    node = morva_child_at(node, slot);
    if (morva_is_lone(node)) return node->leaves == link ? node : nullptr;
    o += kStride;
  }
  return nullptr;
}

// Lower bound of an ordered search: leaves at or (strict) after key/length.
struct order_bound {
  u128 key;
  uint32_t length;
  bool strict;
};

bool morva_at_or_after(u128 k, uint32_t length, const order_bound& b) {
  if (k != b.key) return k > b.key;
  return b.strict ? length > b.length : length >= b.length;
}

morva_link morva_search_node(const pt_node* node, uint32_t o, u128 node_key, const order_bound& b);

// The first leaf not before the bound among position (l, v) of the node and everything below it.
morva_link morva_search_pos(const pt_node* node, uint32_t o, u128 node_key, uint32_t l, uint32_t v,
                            const order_bound& b) {
  uint32_t plen = o + l;
  u128 pkey = node_key;
  if (l > 0) pkey |= plen <= 128 ? u128{v} << (128 - plen) : u128{v >> (plen - 128)};
  if (plen > 128) plen = 128;
  u128 last = pkey | ~morva_prefix_mask(plen);
  if (last < b.key) return 0;
  if (l == kStride) {
    if ((node->full >> v) & 1) {
      morva_link leaf = morva_leaf_links(node)[morva_full_index(node, v)].leaf;
      if (morva_at_or_after(pkey, plen, b)) return leaf;
    }
    if ((node->ext >> v) & 1)
      return morva_search_node(morva_child_at(node, v), o + kStride, pkey, b);
    return 0;
  }
  if (l > 0) {
    uint32_t pos = morva_heap_pos(l, v);
    bool any =
        (node->inner & kSubMasks.m[pos]) || ((node->ext | node->full) & morva_slot_range(l, v));
    if (!any) return 0;
    if ((node->inner >> pos) & 1) {
      morva_link leaf = morva_leaf_links(node)[morva_inner_index(node, pos)].leaf;
      if (morva_at_or_after(pkey, plen, b)) return leaf;
    }
  }
  morva_link r = morva_search_pos(node, o, node_key, l + 1, 2 * v, b);
  return r ? r : morva_search_pos(node, o, node_key, l + 1, 2 * v + 1, b);
}

morva_link morva_search_node(const pt_node* node, uint32_t o, u128 node_key, const order_bound& b) {
  if (morva_is_lone(node)) {
    return morva_at_or_after(morva_lone_key(node), morva_lone_length(node), b) ? node->leaves : 0;
  }
  if ((node->ext | node->full | node->inner) == 0) return 0;
  return morva_search_pos(node, o, node_key, 0, 0, b);
}

// The first leaf at or (strict) after key/length in key order, or 0.
morva_link morva_search(const pt_header* h, u128 key, uint32_t length, bool strict) {
  order_bound b{key, length, strict};
  if (h->default_ref.leaf != 0 && morva_at_or_after(0, 0, b)) return h->default_ref.leaf;
  return morva_search_node(&h->root, 0, 0, b);
}

bool morva_read_prefix(const uint8_t* key, uint32_t length, u128* k) {
  if (key == nullptr || length > PT_MAX_LENGTH) return false;
  *k = morva_load_key(key) & morva_prefix_mask(length);
  return true;
}

pt_leaf* morva_yield_leaf(const pt_header* h, morva_link link, uint8_t* key, uint16_t* length,
                          void* cursor) {
  if (link == 0) return nullptr;
  const leaf_rec* leaf = morva_leaf_of(link);
  std::memcpy(key, leaf->key, sizeof leaf->key);
  *length = leaf->length;
  if (cursor != nullptr) {
    cursor_rec c{link, h->generation};
    std::memcpy(cursor, &c, sizeof c);
  }
  return morva_link_to<pt_leaf>(link);
}

uint64_t morva_walk_bound(const pt_header* h) {
  return uint64_t{h->count} + PT_WALK_MARGIN;
}

int morva_walk_from(morva_link link, uint64_t bound, pt_walk_fn fn, void* ctx) {
  for (; link != 0 && bound > 0; --bound) {
    morva_link next = morva_leaf_of(link)->next;
    int r = fn(morva_link_to<pt_leaf>(link), ctx);
    if (r != 0) return r;
    link = next;
  }
  return 0;
}

// ---- writer ------------------------------------------------------------------------------

void* morva_tree_alloc(const tree_alloc* a, pt_header* h, uint32_t size) {
  void* p = a->alloc(a->ctx, size);
  if (p != nullptr) h->bytes += size;
  return p;
}

void morva_tree_free(const tree_alloc* a, pt_header* h, void* p, uint32_t size) {
  if (p == nullptr) return;
  a->free(a->ctx, p, size);
  h->bytes -= size;
}

// Child arrays of two or more entries start on a 32-byte boundary, so that no entry straddles
// two cache lines: a lookup then reads one line per level.  The allocator guarantees 8 bytes, so
// such an array takes 32 bytes more and keeps its distance from the block's start in the word
// before it.  A single entry (a link of a chain) is allocated as it is.
//
// Arrays of more than two entries have room for a multiple of four, so that most inserts and
// deletes change the array in place (readers are excluded while they do), and a table that
// loses routes frees the few block sizes that the routes added after them ask for again: the
// segment's allocator reuses a freed block only for a request of the same size.
constexpr uint32_t kNodeAlign = 32;

uint32_t morva_nodes_room(uint32_t count) {
  return count <= 2 ? count : (count + 3) & ~3u;
}

uint32_t morva_nodes_bytes(uint32_t count) {
  return morva_nodes_room(count) * sizeof(pt_node) + (count > 1 ? kNodeAlign : 0);
}

pt_node* morva_alloc_nodes(const tree_alloc* a, pt_header* h, uint32_t count) {
  auto* block = static_cast<uint8_t*>(morva_tree_alloc(a, h, morva_nodes_bytes(count)));
  if (block == nullptr || count == 1) return reinterpret_cast<pt_node*>(block);
  uintptr_t at = (reinterpret_cast<uintptr_t>(block) + kNodeAlign) & ~uintptr_t{kNodeAlign - 1};
  auto* nodes = reinterpret_cast<uint8_t*>(at);
  uint32_t skip = static_cast<uint32_t>(nodes - block);  // 8 to 32
  std::memcpy(nodes - sizeof skip, &skip, sizeof skip);
  return reinterpret_cast<pt_node*>(nodes);
}

void morva_free_nodes(const tree_alloc* a, pt_header* h, pt_node* nodes, uint32_t count) {
  if (nodes == nullptr) return;
  auto* at = reinterpret_cast<uint8_t*>(nodes);
  uint32_t skip = 0;
  if (count > 1) std::memcpy(&skip, at - sizeof skip, sizeof skip);
  morva_tree_free(a, h, at - skip, morva_nodes_bytes(count));
}

void morva_bump_generation(pt_header* h) {
  h->generation++;
  if (h->generation == 0) h->generation = 1;
}

void morva_list_link(pt_header* h, leaf_rec* leaf, morva_link succ) {
  morva_link self = morva_ptr_link(leaf);
  morva_link pred = succ ? morva_leaf_of(succ)->prev : h->last;
  leaf->next = succ;
  leaf->prev = pred;
  if (pred) {
    morva_leaf_of(pred)->next = self;
  } else {
    h->first = self;
  }
  if (succ) {
    morva_leaf_of(succ)->prev = self;
  } else {
    h->last = self;
  }
}

void morva_list_unlink(pt_header* h, leaf_rec* leaf) {
  if (leaf->prev) {
    morva_leaf_of(leaf->prev)->next = leaf->next;
  } else {
    h->first = leaf->next;
  }
  if (leaf->next) {
    morva_leaf_of(leaf->next)->prev = leaf->prev;
  } else {
    h->last = leaf->prev;
  }
}

// Copies `count` entries (links or child nodes) into a new array with `value` inserted at `at`.
template <class T>
void morva_copy_insert(T* dst, const T* src, uint32_t count, uint32_t at, const T& value) {
  if (at) std::memcpy(dst, src, at * sizeof *src);
  dst[at] = value;
  if (count > at) std::memcpy(dst + at + 1, src + at, (count - at) * sizeof *src);
}

// Copies `count` entries into a new array of count - 1 without the one at `at`.
template <class T>
void morva_copy_without(T* dst, const T* src, uint32_t count, uint32_t at) {
  if (at) std::memcpy(dst, src, at * sizeof *src);
  std::memcpy(dst + at, src + at + 1, (count - at - 1) * sizeof *src);
}

// Bit to set in a node for a prefix that ends rem (1..6) bits into it.
void morva_target_bits(uint32_t rem, uint32_t slot, bool* is_full, uint32_t* bit) {
  *is_full = rem == kStride;
  *bit = *is_full ? slot : morva_heap_pos(rem, slot >> (kStride - rem));
}

// Index in the node's leaf-link array of the prefix at (is_full, bit).
uint32_t morva_link_index(const pt_node* n, bool is_full, uint32_t bit) {
  return is_full ? morva_full_index(n, bit) : morva_inner_index(n, bit);
}

void morva_set_bit(pt_node* n, bool is_full, uint32_t bit) {
  (is_full ? n->full : n->inner) |= uint64_t{1} << bit;
}

void morva_free_subtree(const tree_alloc* a, pt_header* h, pt_node* n) {
  if (morva_is_lone(n)) return;
  pt_node* kids = morva_children_of(n);
  uint32_t nkids = morva_popcount(n->ext);
  for (uint32_t i = 0; i < nkids; i++) morva_free_subtree(a, h, kids + i);
  if (nkids) morva_free_nodes(a, h, kids, nkids);
  morva_free_links(a, h, n);
}

// A leaf as the writer places it.
struct placed_leaf {
  morva_link link;
  u128 key;
  uint32_t length;
};

// Builds in *out the node at bit offset c that holds exactly the leaves x and y, both longer
// than c bits and equal in their first c.  Where they share the next 6 bits too, the node is a
// chain link to a deeper one.  On failure nothing stays allocated.
int morva_build_pair(const tree_alloc* a, pt_header* h, uint32_t c, const placed_leaf& x,
                     const placed_leaf& y, pt_node* out) {
  pt_node n{};
  bool x_here = x.length - c <= kStride;
  bool y_here = y.length - c <= kStride;
  uint32_t x_slot = morva_slot_at(x.key, c);
  if (!x_here && !y_here && x_slot == morva_slot_at(y.key, c)) {
    pt_node* kid = morva_alloc_nodes(a, h, 1);
    if (kid == nullptr) return PT_NOMEM;
    int r = morva_build_pair(a, h, c + kStride, x, y, kid);
    if (r != PT_OK) {
      morva_free_nodes(a, h, kid, 1);
      return r;
    }
    n.ext = uint64_t{1} << x_slot;
    n.children = morva_ptr_link(kid);
    *out = n;
    return PT_OK;
  }
  uint32_t nleaves = uint32_t{x_here} + uint32_t{y_here};
  uint32_t nkids = 2 - nleaves;
  leaf_ref* links = nullptr;
  pt_node* kids = nullptr;
  if (nleaves != 0) {
    links = static_cast<leaf_ref*>(morva_tree_alloc(a, h, nleaves * sizeof(leaf_ref)));
    if (links == nullptr) return PT_NOMEM;
  }
  if (nkids) {
    kids = morva_alloc_nodes(a, h, nkids);
    if (kids == nullptr) {
      morva_tree_free(a, h, links, nleaves * sizeof(leaf_ref));
      return PT_NOMEM;
    }
  }
  n.leaves = morva_ptr_link(links);
  // Set every bit first: the array indexes count the bits below.
  for (const placed_leaf* p : {&x, &y}) {
    uint32_t slot = morva_slot_at(p->key, c);
    if (p->length - c <= kStride) {
      bool is_full;
      uint32_t bit;
      morva_target_bits(p->length - c, slot, &is_full, &bit);
      morva_set_bit(&n, is_full, bit);
    } else {
      n.ext |= uint64_t{1} << slot;
    }
  }
  for (const placed_leaf* p : {&x, &y}) {
    uint32_t slot = morva_slot_at(p->key, c);
    if (p->length - c <= kStride) {
      bool is_full;
      uint32_t bit;
      morva_target_bits(p->length - c, slot, &is_full, &bit);
      morva_leaf_links(&n)[morva_link_index(&n, is_full, bit)] = morva_ref_of(p->link);
    } else {
      kids[morva_popcount(n.ext & morva_below(slot))] = morva_lone_entry(p->link);
    }
  }
  n.children = morva_ptr_link(kids);
  *out = n;
  return PT_OK;
}

// Adds a child entry at `slot` of the node.
int morva_add_child(const tree_alloc* a, pt_header* h, pt_node* node, uint32_t slot,
                    const pt_node& entry) {
  uint32_t nkids = morva_popcount(node->ext);
  uint32_t at = morva_popcount(node->ext & morva_below(slot));
  pt_node* old = morva_children_of(node);
  if (nkids > 1 && morva_nodes_room(nkids + 1) == morva_nodes_room(nkids)) {
    std::memmove(old + at + 1, old + at, (nkids - at) * sizeof *old);
    old[at] = entry;
    node->ext |= uint64_t{1} << slot;
    return PT_OK;
  }
  pt_node* grown = morva_alloc_nodes(a, h, nkids + 1);
  if (grown == nullptr) return PT_NOMEM;
  morva_copy_insert(grown, old, nkids, at, entry);
  node->children = morva_ptr_link(grown);
  node->ext |= uint64_t{1} << slot;
  morva_free_nodes(a, h, old, nkids);
  return PT_OK;
}

// Removes the child entry at `slot` of the node (a lone entry: nothing below it to free).
int morva_drop_child(const tree_alloc* a, pt_header* h, pt_node* node, uint32_t slot) {
  uint32_t nkids = morva_popcount(node->ext);
  pt_node* kids = morva_children_of(node);
  uint32_t at = morva_popcount(node->ext & morva_below(slot));
  if (nkids > 2 && morva_nodes_room(nkids - 1) == morva_nodes_room(nkids)) {
    std::memmove(kids + at, kids + at + 1, (nkids - at - 1) * sizeof *kids);
    node->ext &= ~(uint64_t{1} << slot);
    return PT_OK;
  }
  pt_node* shrunk = nullptr;
  if (nkids > 1) {
    shrunk = morva_alloc_nodes(a, h, nkids - 1);
    if (shrunk == nullptr) return PT_NOMEM;
    morva_copy_without(shrunk, kids, nkids, at);
  }
  node->ext &= ~(uint64_t{1} << slot);
  node->children = morva_ptr_link(shrunk);
  morva_free_nodes(a, h, kids, nkids);
  return PT_OK;
}

// Adds the link of a prefix that ends in this node.
int morva_add_link(const tree_alloc* a, pt_header* h, pt_node* node, bool is_full, uint32_t bit,
                   morva_link self) {
  uint32_t nleaves = morva_leaf_total(node);
  auto* grown = static_cast<leaf_ref*>(morva_tree_alloc(a, h, (nleaves + 1) * sizeof(leaf_ref)));
  if (grown == nullptr) return PT_NOMEM;
  morva_copy_insert(grown, morva_leaf_links(node), nleaves, morva_link_index(node, is_full, bit),
                    morva_ref_of(self));
  morva_free_links(a, h, node);
  node->leaves = morva_ptr_link(grown);
  morva_set_bit(node, is_full, bit);
  return PT_OK;
}

int morva_drop_link(const tree_alloc* a, pt_header* h, pt_node* node, bool is_full, uint32_t bit) {
  uint32_t nleaves = morva_leaf_total(node);
  const leaf_ref* links = morva_leaf_links(node);
  uint32_t at = morva_link_index(node, is_full, bit);
  morva_link rest = 0;  // what `leaves` holds afterwards
  if (nleaves > 1) {
    auto* shrunk =
        static_cast<leaf_ref*>(morva_tree_alloc(a, h, (nleaves - 1) * sizeof(leaf_ref)));
    if (shrunk == nullptr) return PT_NOMEM;
    morva_copy_without(shrunk, links, nleaves, at);
    rest = morva_ptr_link(shrunk);
  }
  morva_free_links(a, h, node);
  (is_full ? node->full : node->inner) &= ~(uint64_t{1} << bit);
  node->leaves = rest;
  return PT_OK;
}

void morva_free_links(const tree_alloc* a, pt_header* h, pt_node* n) {
  uint32_t nleaves = morva_leaf_total(n);
  if (nleaves != 0)
    morva_tree_free(a, h, morva_link_to<leaf_ref>(n->leaves), nleaves * sizeof(leaf_ref));
}

int morva_insert_leaf(const tree_alloc* a, pt_header* h, u128 k, uint32_t length, leaf_rec* leaf,
                      uint32_t* changed_at) {
  morva_link self = morva_ptr_link(leaf);
  *changed_at = PT_MAX_LENGTH;
  if (length == 0) {
    h->default_ref = morva_ref_of(self);
    return PT_OK;
  }
  pt_node* node = &h->root;
  uint32_t o = 0;
  while (length - o > kStride) {
    uint32_t slot = morva_slot_at(k, o);
    *changed_at = o;
    if (!((node->ext >> slot) & 1))
      return morva_add_child(a, h, node, slot, morva_lone_entry(self));
    pt_node* child = morva_child_at(node, slot);
    if (morva_is_lone(child)) {
      // The lone leaf gets company: its entry becomes the node that holds both.
      placed_leaf x{child->leaves, morva_lone_key(child), morva_lone_length(child)};
      placed_leaf y{self, k, length};
      pt_node split;
      int r = morva_build_pair(a, h, o + kStride, x, y, &split);
      if (r == PT_OK) *child = split;
      return r;
    }
    node = child;
    o += kStride;
  }
  *changed_at = o;
  bool is_full;
  uint32_t bit;
  morva_target_bits(length - o, morva_slot_at(k, o), &is_full, &bit);
  return morva_add_link(a, h, node, is_full, bit, self);
}

// The one leaf left in the node's subtree once the named leaf (a lone child at lone_slot, or
// the link at is_full/bit) is gone; 0 when more than one stays.  Every child that is not a
// lone entry holds at least two leaves.
morva_link morva_sole_rest(const pt_node* n, bool lone, uint32_t lone_slot, bool is_full,
                           uint32_t bit) {
  uint32_t nleaves = morva_leaf_total(n);
  uint32_t nkids = morva_popcount(n->ext);
  if (nleaves + nkids != 2) return 0;
  if (nleaves == 2) return morva_leaf_links(n)[1 - morva_link_index(n, is_full, bit)].leaf;
  const pt_node* kids = morva_children_of(n);
  const pt_node* kid = kids;
  if (nkids == 2) {
    kid = kids + 1 - morva_popcount(n->ext & morva_below(lone_slot));
  } else if (lone) {
    return morva_leaf_links(n)[0].leaf;
  }
  return morva_is_lone(kid) ? kid->leaves : 0;
}

// Removes the leaf; *changed_at as for morva_insert_leaf.
int morva_remove_leaf(const tree_alloc* a, pt_header* h, u128 k, uint32_t length,
                      uint32_t* changed_at) {
  *changed_at = PT_MAX_LENGTH;
  if (length == 0) {
    h->default_ref = leaf_ref{};
    return PT_OK;
  }
  pt_node* path[24];
  uint32_t depth = 0;
  pt_node* node = &h->root;
  uint32_t o = 0;
  path[depth++] = node;
  bool lone = false;
  uint32_t lone_slot = 0;
  while (length - o > kStride) {
    uint32_t slot = morva_slot_at(k, o);
    if (!((node->ext >> slot) & 1)) return PT_NOT_FOUND;
    pt_node* child = morva_child_at(node, slot);
    if (morva_is_lone(child)) {
      if (!morva_lone_is(child, k, length)) return PT_NOT_FOUND;
      lone = true;
      lone_slot = slot;
      break;
    }
    node = child;
    o += kStride;
    path[depth++] = node;
  }
  bool is_full = false;
  uint32_t bit = 0;
  if (!lone) {
    morva_target_bits(length - o, morva_slot_at(k, o), &is_full, &bit);
    if (!(((is_full ? node->full : node->inner) >> bit) & 1)) return PT_NOT_FOUND;
  }
  // A node below the root left with one leaf folds into a lone entry, together with the chain
  // of nodes above it that hold nothing else.  That needs no allocation.
  if (depth > 1) {
    morva_link rest = morva_sole_rest(node, lone, lone_slot, is_full, bit);
    if (rest != 0) {
      uint32_t top = depth - 1;
      while (top > 1 && morva_leaf_total(path[top - 1]) == 0 &&
             morva_popcount(path[top - 1]->ext) == 1) {
        top--;
      }
      pt_node folded = *path[top];
      *path[top] = morva_lone_entry(rest);
      *changed_at = (top - 1) * kStride;
      morva_free_subtree(a, h, &folded);
      return PT_OK;
    }
  }
  *changed_at = o;
  if (lone) return morva_drop_child(a, h, node, lone_slot);
  return morva_drop_link(a, h, node, is_full, bit);
}

// ---- lookup index ------------------------------------------------------------------------

bool morva_node_covers_slot(const pt_node* n, uint32_t slot) {
  return (n->inner & kPathMasks.m[slot]) != 0 || ((n->full >> slot) & 1);
}

// Who writes index words: a fresh index is written as it is; a refresh (alloc set) keeps the
// table of a node word it rewrites, whose node may have moved with its siblings (the link
// beside the table follows it), and frees the table of a word that no longer names a node.
struct index_writer {
  uint32_t* index;
  uint32_t bits;
  const tree_alloc* alloc;
  pt_header* h;
};

void morva_table_free(const tree_alloc* a, pt_header* h, direct_table* t) {
  morva_tree_free(a, h, t, kTableBytes);
  h->table_count--;
}

void morva_index_put(const index_writer& w, uint32_t at, uint32_t word) {
  uint32_t* slot = w.index + at;
  uint32_t old = *slot;
  if (w.alloc == nullptr || !(old & kIndexTable)) {
    *slot = word;
    return;
  }
  auto* t = morva_link_to<direct_table>(old & ~kIndexTags);
  if ((word & ~kIndexTags) != 0 && !(word & kIndexLone)) {
    t->node = word & ~kIndexTags;
    *slot = morva_ptr_link(t) | kIndexTable | (word & kIndexShort);
    return;
  }
  *slot = word;
  morva_table_free(w.alloc, w.h, t);
}

void morva_index_set(const index_writer& w, uint32_t path, uint32_t below, uint32_t word) {
  uint32_t first = path << below;
  for (uint32_t i = 0; i < (uint32_t{1} << below); i++) morva_index_put(w, first + i, word);
}

// Writes the index words under `count` slots from `first` of the node at offset o (o + 6 <= bits)
// whose path is the o-bit value `path`; short_above: a prefix above the node covers the path.
void morva_index_fill(const index_writer& w, const pt_node* n, uint32_t o, uint32_t path,
                      bool short_above, uint32_t first = 0, uint32_t count = 64) {
  uint32_t below = w.bits - o - kStride;  // index bits past the children's offset
  for (uint32_t slot = first; slot < first + count; slot++) {
    uint32_t flag = short_above || morva_node_covers_slot(n, slot) ? kIndexShort : 0;
    uint32_t sub = (path << kStride) | slot;
    if (!((n->ext >> slot) & 1)) {
      morva_index_set(w, sub, below, flag);
      continue;
    }
    const pt_node* child = morva_child_at(n, slot);
    if (morva_is_lone(child)) {
      if (morva_leaf_of(child->leaves)->length <= w.bits) flag = kIndexShort;
      morva_index_set(w, sub, below, child->leaves | kIndexLone | flag);
    } else if (below == 0) {
      morva_index_put(w, sub, morva_ptr_link(child) | flag);
    } else {
      morva_index_fill(w, child, o + kStride, sub, flag != 0);
    }
  }
}

// Rewrites the index words that a change to the node at offset changed_at on k's path, of a
// prefix of `length` bits, may have touched: those whose first bits are k's, as many bits as the
// prefix has within that node's stride (all of them for a change to a child, which is one slot).
// A short prefix near the root thus rewrites the words it covers, not the whole index.
void morva_index_refresh(const tree_alloc* a, pt_header* h, u128 k, uint32_t length,
                         uint32_t changed_at) {
  uint32_t bits = h->index_bits;
  if (bits == 0 || changed_at >= bits) return;
  const pt_node* n = &h->root;
  uint32_t o = 0;
  bool short_above = false;
  while (o < changed_at) {
    uint32_t slot = morva_slot_at(k, o);
    if (!((n->ext >> slot) & 1)) break;
    const pt_node* child = morva_child_at(n, slot);
    if (morva_is_lone(child)) break;  // refilling from here covers the changed node's words
    short_above = short_above || morva_node_covers_slot(n, slot);
    n = child;
    o += kStride;
  }
  uint32_t path = o == 0 ? 0 : static_cast<uint32_t>(k >> (128 - o));
  // Stopped above the changed node: the change lies under the one slot k takes here.
  uint32_t covered = o < changed_at ? o + kStride : std::min(length, o + kStride);
  // A child added or dropped moves its siblings in their array, and the words of a node just
  // above the index's width point at those siblings: all of its slots then.
  if (covered == o + kStride && o + kStride == bits) covered = o;
  uint32_t span = uint32_t{1} << (o + kStride - covered);
  uint32_t first = morva_slot_at(k, o) & ~(span - 1);
  index_writer w{morva_link_to<uint32_t>(h->index), bits, a, h};
  morva_index_fill(w, n, o, path, short_above, first, span);
}

// ---- direct tables -----------------------------------------------------------------------

// The deepest match at node n on the path through `slot`, *depth bits into the node, or null.
const leaf_ref* morva_slot_best(const pt_node* n, uint32_t slot, uint32_t* depth) {
  if ((n->full >> slot) & 1) {
    *depth = kStride;
    return morva_leaf_links(n) + morva_full_index(n, slot);
  }
  uint64_t m = n->inner & kPathMasks.m[slot];
  if (m == 0) return nullptr;
  uint32_t pos = 63 - static_cast<uint32_t>(__builtin_clzll(m));
  *depth = 31 - static_cast<uint32_t>(__builtin_clz(pos));
  return morva_leaf_links(n) + morva_inner_index(n, pos);
}

// Writes the entries under `count` slots from `first` of the table's node.  Each entry is one
// store, so that a reader the writer evicted sees it whole, old or new.
void morva_table_fill(direct_table* t, const pt_node* n, uint32_t first, uint32_t count) {
  uint64_t live = n->ext | n->full;
  for (uint32_t s1 = 0; s1 < 64; s1++) {
    if (n->inner & kPathMasks.m[s1]) live |= uint64_t{1} << s1;
  }
  __atomic_store_n(&t->live, live, __ATOMIC_RELAXED);
  for (uint32_t s1 = first; s1 < first + count; s1++) {
    uint32_t d0 = 0;
    const leaf_ref* b0 = morva_slot_best(n, s1, &d0);
    const pt_node* child = (n->ext >> s1) & 1 ? morva_child_at(n, s1) : nullptr;
    table_entry* out = t->entries + (s1 << kStride);
    if (child == nullptr || morva_is_lone(child)) {
      table_entry e = morva_entry_pack(b0, d0, child);
      for (uint32_t s2 = 0; s2 < 64; s2++) __atomic_store_n(out + s2, e, __ATOMIC_RELAXED);
      continue;
    }
    for (uint32_t s2 = 0; s2 < 64; s2++) {
      uint32_t d1 = 0;
      const leaf_ref* b1 = morva_slot_best(child, s2, &d1);
      const pt_node* next = (child->ext >> s2) & 1 ? morva_child_at(child, s2) : nullptr;
      table_entry e =
          b1 ? morva_entry_pack(b1, kStride + d1, next) : morva_entry_pack(b0, d0, next);
      __atomic_store_n(out + s2, e, __ATOMIC_RELAXED);
    }
  }
}

// How much a table would serve under node n: its children and leaves, and those of its
// children that are nodes, i.e. the distinct places within the table's 12 bits.
uint32_t morva_table_weight(const pt_node* n) {
  uint32_t nkids = morva_popcount(n->ext);
  uint32_t w = nkids + morva_leaf_total(n);
  const pt_node* kids = morva_children_of(n);
  for (uint32_t i = 0; i < nkids; i++) {
    if (!morva_is_lone(kids + i)) w += morva_popcount(kids[i].ext) + morva_leaf_total(kids + i);
  }
  return w;
}

uint64_t morva_tables_allowed(const pt_header* h) {
  return uint64_t{h->count} * h->table_per_leaf / kTableBytes;
}

// Gives the node word at *slot a table, when the budget and the allocator allow; without one
// the word stays as it is and lookups read the node.
void morva_table_make(const tree_alloc* a, pt_header* h, uint32_t* slot) {
  if (h->table_count + uint64_t{1} > morva_tables_allowed(h)) return;
  auto* t = static_cast<direct_table*>(morva_tree_alloc(a, h, kTableBytes));
  if (t == nullptr) return;
  uint32_t word = *slot;
  t->node = word & ~kIndexTags;
  t->reserved = 0;
  morva_table_fill(t, morva_link_to<const pt_node>(t->node), 0, 64);
  h->table_count++;
  __atomic_store_n(slot, morva_ptr_link(t) | kIndexTable | (word & kIndexShort), __ATOMIC_RELEASE);
}

// Turns the table word at *slot back into its node word and frees the table.
void morva_table_drop(const tree_alloc* a, pt_header* h, uint32_t* slot) {
  uint32_t word = *slot;
  auto* t = morva_link_to<direct_table>(word & ~kIndexTags);
  *slot = t->node | (word & kIndexShort);
  morva_table_free(a, h, t);
}

constexpr uint32_t kWeightCap = 4095;

uint32_t morva_word_weight(uint32_t word) {
  plain_reads reads;
  uint32_t w = morva_table_weight(morva_word_node(word, reads));
  return w < kWeightCap ? w : kWeightCap;
}

// A word that names a node at the index's depth (with or without its table).
bool morva_is_node_word(uint32_t word) {
  return (word & ~kIndexTags) != 0 && !(word & kIndexLone);
}

// After a change that passed the node at changed_at on k's path: a change within the first two
// levels under a tabled word has moved or rewritten arrays that the table's entries refer to
// (a change at D itself: any of them; at D+6: those under k's slot), so they are written anew;
// an untabled node that has grown dense enough gets a table, a tabled one that has thinned out
// gives it up.  Changes deeper down rewrite entries in place that the table refers to.
void morva_tables_follow(const tree_alloc* a, pt_header* h, u128 k, uint32_t changed_at) {
  uint32_t bits = h->index_bits;
  if (h->table_floor == 0 && h->table_count == 0) return;
  if (bits == 0 || changed_at < bits || changed_at >= bits + kTableBits) return;
  uint32_t* slot = const_cast<uint32_t*>(morva_index_slot(h, k));
  uint32_t word = *slot;
  if (!morva_is_node_word(word)) return;
  bool wanted = h->table_floor != 0 && !(word & kIndexShort);
  if (word & kIndexTable) {
    auto* t = morva_link_to<direct_table>(word & ~kIndexTags);
    if (!wanted || morva_word_weight(word) < h->table_min / 2) {
      morva_table_drop(a, h, slot);
      return;
    }
    const auto* n = morva_link_to<const pt_node>(t->node);
    if (changed_at == bits) {
      morva_table_fill(t, n, 0, 64);
    } else {
      morva_table_fill(t, n, morva_slot_at(k, bits), 1);
    }
    return;
  }
  if (wanted && morva_word_weight(word) >= h->table_min) morva_table_make(a, h, slot);
}

// Chooses the tables anew for the whole index: the weight a node needs is the least (not below
// the floor) at which every node that has it fits the byte budget, and the nodes that have it
// get tables, the others lose theirs.
void morva_tables_census(const tree_alloc* a, pt_header* h) {
  h->census_count = h->count;
  uint32_t bits = h->index_bits;
  if (bits == 0 || (h->table_floor == 0 && h->table_count == 0)) return;
  auto* index = morva_link_to<uint32_t>(h->index);
  uint32_t words = uint32_t{1} << bits;
  uint32_t hist[kWeightCap + 1] = {};
  if (h->table_floor != 0) {
    for (uint32_t i = 0; i < words; i++) {
      if (morva_is_node_word(index[i]) && !(index[i] & kIndexShort))
        hist[morva_word_weight(index[i])]++;
    }
  }
  uint64_t allowed = morva_tables_allowed(h);
  uint32_t cut = kWeightCap + 1;
  uint64_t taken = 0;
  while (cut > h->table_floor && taken + hist[cut - 1] <= allowed) taken += hist[--cut];
  h->table_min = cut;
  for (uint32_t i = 0; i < words && h->table_count != 0; i++) {
    uint32_t word = index[i];
    if (!(word & kIndexTable)) continue;
    if (h->table_floor == 0 || (word & kIndexShort) || morva_word_weight(word) < cut)
      morva_table_drop(a, h, index + i);
  }
  if (h->table_floor == 0) return;
  for (uint32_t i = 0; i < words; i++) {
    uint32_t word = index[i];
    if (morva_is_node_word(word) && !(word & (kIndexShort | kIndexTable)) &&
        morva_word_weight(word) >= cut) {
      morva_table_make(a, h, index + i);
    }
  }
}

// Whether the tables are due for a census: the tree has grown by half since the last (the
// budget with it), or shrunk so far that its tables take twice their budget.
bool morva_census_due(const pt_header* h) {
  if (h->index_bits == 0 || h->table_floor == 0) return false;
  if (h->count >= h->census_count + h->census_count / 2 + 64) return true;
  return h->table_count > 2 * morva_tables_allowed(h);
}

// Frees every table the index's words name (the index is no longer the tree's).
void morva_tables_free_all(const tree_alloc* a, pt_header* h, const uint32_t* index,
                           uint32_t bits) {
  for (uint32_t i = 0; i < (uint32_t{1} << bits) && h->table_count != 0; i++) {
    if (index[i] & kIndexTable)
      morva_table_free(a, h, morva_link_to<direct_table>(index[i] & ~kIndexTags));
  }
}

// Replaces the index by one of `bits` bits (0: none).  False when out of memory; the old index
// then stays.
bool morva_index_build(const tree_alloc* a, pt_header* h, uint32_t bits) {
  uint32_t* fresh = nullptr;
  if (bits != 0) {
    fresh = static_cast<uint32_t*>(morva_tree_alloc(a, h, uint32_t{4} << bits));
    if (fresh == nullptr) return false;
    morva_index_fill(index_writer{fresh, bits, nullptr, h}, &h->root, 0, 0, false);
  }
  auto* old = morva_link_to<uint32_t>(h->index);
  uint32_t old_bits = h->index_bits;
  h->index = morva_ptr_link(fresh);
  h->index_bits = static_cast<uint8_t>(bits);
  if (old != nullptr) {
    morva_tables_free_all(a, h, old, old_bits);
    morva_tree_free(a, h, old, uint32_t{4} << old_bits);
  }
  // The new index's tables, as far as memory allows: lookups are right without them.
  morva_tables_census(a, h);
  return true;
}

// The index width for a tree of `count` leaves: each width is taken once the tree is about as
// large as the index, and given up only well below that, so that a table near a threshold does
// not rebuild back and forth.
constexpr uint32_t kIndexFrom[] = {0, 256, 16384, 524288};

uint32_t morva_index_width_for(uint32_t count, uint32_t current) {
  uint32_t want = 0;
  for (uint32_t i = 0; i < std::size(kIndexWidths); i++) {
    if (count >= kIndexFrom[i]) want = kIndexWidths[i];
    if (kIndexWidths[i] == current && want < current && count >= kIndexFrom[i] / 4) return current;
  }
  return want;
}

// After a successful change: the index follows it, and its width follows the count.  A wider
// index that cannot be allocated is simply not taken; the change itself stands.
void morva_index_follow(const tree_alloc* a, pt_header* h, u128 k, uint32_t length,
                        uint32_t changed_at) {
  morva_index_refresh(a, h, k, length, changed_at);
  morva_tables_follow(a, h, k, changed_at);
  if (!h->index_fixed) {
    uint32_t bits = morva_index_width_for(h->count, h->index_bits);
    if (bits != h->index_bits && morva_index_build(a, h, bits)) return;
  }
  if (morva_census_due(h)) morva_tables_census(a, h);
}

bool morva_alloc_ok(const tree_alloc* a) {
  return a != nullptr && a->alloc != nullptr && a->free != nullptr;
}

}  // namespace

extern "C" {

pt_leaf* pt_lookup(morva_link root, const uint8_t* key, uint32_t length, int exact) {
  pt_header* h = morva_header_of(root);
  u128 k;
  if (h == nullptr || !morva_read_prefix(key, length, &k)) return nullptr;
  plain_reads reads;
  if (!exact) return morva_longest_match(h, k, length, reads).leaf;
  morva_link* slot = morva_locate(h, k, length);
  return slot ? morva_link_to<pt_leaf>(*slot) : nullptr;
}

int pt_lookup_return_leafs(morva_link root, const uint8_t* key, uint32_t length, pt_leaf** leaves,
                           uint32_t* count) {
  const pt_header* h = morva_header_of(root);
  if (h == nullptr || key == nullptr || leaves == nullptr || count == nullptr) return 0;
  if (length > PT_MAX_LENGTH) length = PT_MAX_LENGTH;
  plain_reads reads;
  *count = morva_collect_covering(h, morva_load_key(key), length, leaves, reads);
  return static_cast<int>(*count);
}

int pt_lookup_match(morva_link root, const uint8_t* key, uint32_t length, pt_match* match) {
  if (match == nullptr) return 0;
  *match = pt_match{};
  const pt_header* h = morva_header_of(root);
  u128 k;
  if (h == nullptr || !morva_read_prefix(key, length, &k)) return 0;
  plain_reads reads;
  *match = morva_longest_match(h, k, length, reads);
  return match->leaf != nullptr;
}

void pt_lookup_bulk(morva_link root, const uint8_t* keys, uint32_t n, pt_match* matches) {
  if (keys == nullptr || matches == nullptr) return;
  const pt_header* h = morva_header_of(root);
  if (h == nullptr) {
    for (uint32_t i = 0; i < n; i++) matches[i] = pt_match{};
    return;
  }
  morva_longest_bulk(h, keys, n, matches);
}

uint32_t pt_lookup_lines(morva_link root, const uint8_t* key, uint32_t length, int covering) {
  const pt_header* h = morva_header_of(root);
  u128 k;
  if (h == nullptr || !morva_read_prefix(key, length, &k)) return 0;
  counted_reads reads;
  const pt_leaf* leaf = nullptr;
  if (covering) {
    pt_leaf* leaves[PT_MAX_COVERING];
    uint32_t count = morva_collect_covering(h, k, length, leaves, reads);
    if (count != 0) leaf = leaves[count - 1];
  } else {
    // The tree's copies of the route and length answer: the leaf is not read.
    (void)morva_longest_match(h, k, length, reads);
    return reads.count;
  }
  if (leaf != nullptr) {
    reads.touch(reinterpret_cast<const uint8_t*>(leaf) + MORVA_LEAF_ROUTE_OFFSET, sizeof(morva_link));
  }
  return reads.count;
}

int pt_walk(morva_link root, pt_walk_fn fn, void* ctx) {
  const pt_header* h = morva_header_of(root);
  if (h == nullptr || fn == nullptr) return 0;
  return morva_walk_from(h->first, morva_walk_bound(h), fn, ctx);
}

int pt_walk_after_match(morva_link root, const uint8_t* key, uint32_t length, pt_walk_fn fn,
                        void* ctx) {
  const pt_header* h = morva_header_of(root);
  u128 k;
  if (h == nullptr || fn == nullptr || !morva_read_prefix(key, length, &k)) return 0;
  return morva_walk_from(morva_search(h, k, length, false), morva_walk_bound(h), fn, ctx);
}

uint64_t pt_walk_bound(morva_link root) {
  const pt_header* h = morva_header_of(root);
  return h ? morva_walk_bound(h) : 0;
}

pt_leaf* pt_get_first_node(morva_link root, uint8_t* key, uint16_t* length, void* cursor) {
  const pt_header* h = morva_header_of(root);
  if (h == nullptr || key == nullptr || length == nullptr) return nullptr;
  return morva_yield_leaf(h, h->first, key, length, cursor);
}

pt_leaf* pt_get_next_node(morva_link root, uint8_t* key, uint16_t* length, void* cursor) {
  const pt_header* h = morva_header_of(root);
  if (h == nullptr || key == nullptr || length == nullptr) return nullptr;
  uint32_t len = *length > PT_MAX_LENGTH ? PT_MAX_LENGTH : *length;
  if (cursor != nullptr) {
    cursor_rec c;
    std::memcpy(&c, cursor, sizeof c);
    // The cursor is trusted only while the tree is unchanged and it names the caller's prefix.
    if (c.leaf != 0 && c.generation == h->generation) {
      const leaf_rec* last = morva_leaf_of(c.leaf);
      if (last->length == len && std::memcmp(last->key, key, sizeof last->key) == 0) {
        return morva_yield_leaf(h, last->next, key, length, cursor);
      }
    }
  }
  u128 k = morva_load_key(key) & morva_prefix_mask(len);
  return morva_yield_leaf(h, morva_search(h, k, len, true), key, length, cursor);
}

int pt_get_key(const pt_leaf* leaf, const uint8_t** key, uint16_t* length) {
  if (leaf == nullptr) return 0;
  if (key != nullptr) *key = morva_leaf_key(leaf);
  if (length != nullptr) *length = morva_leaf_len(leaf);
  return 1;
}

uint32_t pt_count(morva_link root) {
  const pt_header* h = morva_header_of(root);
  return h ? h->count : 0;
}

uint64_t pt_memory_bytes(morva_link root) {
  const pt_header* h = morva_header_of(root);
  return h ? h->bytes : 0;
}

morva_link pt_create(const tree_alloc* a) {
  if (!morva_alloc_ok(a)) return 0;
  auto* h = static_cast<pt_header*>(a->alloc(a->ctx, sizeof(pt_header)));
  if (h == nullptr) return 0;
  std::memset(h, 0, sizeof *h);
  h->magic = kHeaderMagic;
  h->generation = 1;
  h->bytes = sizeof(pt_header);
  // No tables until the owner asks for them: on the tables measured so far the two levels they
  // skip are the ones in cache, and their own entries are not.
  h->table_per_leaf = PT_TABLE_BYTES_PER_LEAF;
  return morva_ptr_link(h);
}

void pt_destroy(const tree_alloc* a, morva_link root) {
  pt_header* h = morva_header_of(root);
  if (h == nullptr || !morva_alloc_ok(a)) return;
  morva_link link = h->first;
  while (link != 0) {
    leaf_rec* leaf = morva_leaf_of(link);
    link = leaf->next;
    a->free(a->ctx, leaf, sizeof *leaf);
  }
  morva_free_subtree(a, h, &h->root);
  morva_index_build(a, h, 0);
  h->magic = 0;
  a->free(a->ctx, h, sizeof *h);
}

int pt_insert(const tree_alloc* a, morva_link root, const uint8_t* key, uint32_t length,
              morva_link route, pt_leaf** out) {
  pt_header* h = morva_header_of(root);
  u128 k;
  if (h == nullptr || !morva_alloc_ok(a) || !morva_read_prefix(key, length, &k)) return PT_INVALID;
  if (morva_link* slot = morva_locate(h, k, length)) {
    if (out) *out = morva_link_to<pt_leaf>(*slot);
    return PT_EXISTS;
  }
  auto* leaf = static_cast<leaf_rec*>(morva_tree_alloc(a, h, sizeof(leaf_rec)));
  if (leaf == nullptr) return PT_NOMEM;
  std::memset(leaf, 0, sizeof *leaf);
  leaf->tree = root;
  leaf->route = route;
  leaf->length = static_cast<uint16_t>(length);
  morva_store_key(k, leaf->key);
  uint32_t changed_at;
  int r = morva_insert_leaf(a, h, k, length, leaf, &changed_at);
  if (r != PT_OK) {
    morva_tree_free(a, h, leaf, sizeof *leaf);
    return r;
  }
  morva_list_link(h, leaf, morva_search(h, k, length, true));
  h->count++;
  morva_bump_generation(h);
  morva_index_follow(a, h, k, length, changed_at);
  if (out) *out = reinterpret_cast<pt_leaf*>(leaf);
  return PT_OK;
}

int pt_delete(const tree_alloc* a, morva_link root, const uint8_t* key, uint32_t length,
              morva_link* route) {
  pt_header* h = morva_header_of(root);
  u128 k;
  if (h == nullptr || !morva_alloc_ok(a) || !morva_read_prefix(key, length, &k)) return PT_INVALID;
  morva_link* slot = morva_locate(h, k, length);
  if (slot == nullptr) return PT_NOT_FOUND;
  leaf_rec* leaf = morva_leaf_of(*slot);
  uint32_t changed_at;
  int r = morva_remove_leaf(a, h, k, length, &changed_at);
  if (r != PT_OK) return r;
  morva_list_unlink(h, leaf);
  if (route) *route = leaf->route;
  morva_tree_free(a, h, leaf, sizeof *leaf);
  h->count--;
  morva_bump_generation(h);
  morva_index_follow(a, h, k, length, changed_at);
  return PT_OK;
}

int pt_set_index_width(const tree_alloc* a, morva_link root, uint32_t bits) {
  pt_header* h = morva_header_of(root);
  bool known = false;
  for (uint32_t w : kIndexWidths) known = known || w == bits;
  if (h == nullptr || !morva_alloc_ok(a) || !known) return PT_INVALID;
  if (bits != h->index_bits && !morva_index_build(a, h, bits)) return PT_NOMEM;
  h->index_fixed = 1;
  return PT_OK;
}

int pt_set_direct_tables(const tree_alloc* a, morva_link root, uint32_t min_weight,
                         uint32_t bytes_per_leaf) {
  pt_header* h = morva_header_of(root);
  if (h == nullptr || !morva_alloc_ok(a)) return PT_INVALID;
  h->table_floor = min_weight < kWeightCap ? min_weight : kWeightCap;
  h->table_per_leaf = bytes_per_leaf;
  morva_tables_census(a, h);
  return PT_OK;
}

uint32_t pt_table_count(morva_link root) {
  const pt_header* h = morva_header_of(root);
  return h ? h->table_count : 0;
}

uint64_t pt_table_bytes(morva_link root) {
  return uint64_t{pt_table_count(root)} * kTableBytes;
}

uint32_t pt_index_width(morva_link root) {
  const pt_header* h = morva_header_of(root);
  return h ? h->index_bits : 0;
}

void pt_set_route(pt_leaf* leaf, morva_link route) {
  if (leaf == nullptr) return;
  auto* rec = reinterpret_cast<leaf_rec*>(leaf);
  rec->route = route;
  pt_header* h = morva_header_of(rec->tree);
  if (h == nullptr) return;
  morva_link self = morva_ptr_link(rec);
  u128 k = morva_leaf_key_bits(rec);
  if (pt_node* lone = morva_lone_holding(h, k, rec->length, self)) {
    *lone = morva_lone_entry(self);
  } else if (morva_link* slot = morva_locate(h, k, rec->length); slot && *slot == self) {
    // The slot is the first word of the leaf_ref (or of the header's ::/0 reference).
    reinterpret_cast<leaf_ref*>(slot)->route = route;
  }
}

}  // extern "C"
