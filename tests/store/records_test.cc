// The low level: records land where readers look for them, with the fields exactly as set.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/shm/shm.h"
#include "platform/tree/patricia.h"
#include "platform/tree/ravl.h"
#include "support/rib_fixture.h"

namespace morva::testing {
namespace {

using store::PathSpec;
using store::Prefix;

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so fit only void
// functions. Bad text therefore marks the test as failed but still hands back whatever p holds.
Prefix prefix_of(const char* text) {
  Prefix p;
  EXPECT_TRUE(store::parse_prefix(text, &p)) << text;
  return p;
}

// Orders two records by the unsigned number in their first four bytes, so a bare uint32_t key can
// be compared with a record that begins with its id. The result is 0 for equal, 1 when a is
// greater and 2 when a is smaller; there is no negative result. The bytes are copied out with
// memcpy, which needs neither alignment nor a matching type.
int reader_compare(const void* a, const void* b) {
  uint32_t x, y;
  std::memcpy(&x, a, 4);
  std::memcpy(&y, b, 4);
  return x > y ? 1 : (x < y ? 2 : 0);
}

class Records : public RibFixture {};

TEST_F(Records, PrefixTextIsParsedAndMasked) {
  // Byte 2 shows the mask at work. In 2001:dbff::/20 the address starts 20 01 db ff; 20 bits keep
  // two whole bytes and the top half of the third, so 0xdb becomes 0xd0. Text without a slash
  // counts as a full 128-bit prefix, while an empty, negative, too long or trailing-junk length is
  // refused, as is an IPv4 prefix.
  struct Case {
    const char* text;
    bool ok;
    uint8_t len;
    uint8_t byte2;  // third address byte after masking
  } cases[] = {
      {"2001:db8::/32", true, 32, 0x0d},
      {"2001:dbff::/20", true, 20, 0xd0},
      {"::/0", true, 0, 0},
      {"2001:db8::1", true, 128, 0x0d},
      {"2001:db8::/129", false, 0, 0},
      {"2001:db8::/", false, 0, 0},
      {"2001:db8::/-1", false, 0, 0},
      {"10.0.0.0/8", false, 0, 0},
      {"2001:db8::/3x", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Prefix p;
    ASSERT_EQ(c.ok, store::parse_prefix(c.text, &p));
    // The length and byte in the refused rows are only fillers, so p is not examined after a
    // failed parse.
    if (!c.ok) continue;
    EXPECT_EQ(c.len, p.len);
    EXPECT_EQ(c.byte2, p.addr[2]);
  }
}

TEST_F(Records, DefaultTableIsInTheTibTreeWithItsNames) {
  morva_ravl_head replica;
  // The lookup below goes through a local copy of the tree head that carries reader_compare. Only
  // the head is copied: the record found is the very one default_table() returns, so the nodes are
  // still the store's own.
  ASSERT_EQ(
      1, ravl_replicate_head_node(&store().main_root()->tib_tree_head, &replica, &reader_compare));
  const uint32_t key = kDefaultTableId;
  auto* tib = static_cast<morva_tib*>(ravl_lookup(&replica, &key));
  ASSERT_NE(tib, nullptr);
  EXPECT_EQ(default_table(), tib);
  EXPECT_STREQ("default", tib->vrf_name);
  EXPECT_STREQ("base", tib->table_name);
  EXPECT_EQ(store::kTibStateUp, tib->state);
  EXPECT_NE(0u, tib->route_tree);
}

TEST_F(Records, TablesIterateInIdOrderAndDuplicatesAreRefused) {
  ASSERT_NE(add_table(7, "seven", "v7"), nullptr);
  // The highest id tells unsigned from signed ordering: compared as a signed number it would be -1
  // and come out first instead of last.
  ASSERT_NE(add_table(0xFFFFFFFFu, "top", "vtop"), nullptr);
  ASSERT_NE(add_table(5, "five", "v5"), nullptr);
  // Id 7 is taken, so the call yields null even though the table name differs. The next call uses
  // a free id and fails on its 35-character name alone.
  EXPECT_EQ(nullptr, add_table(7, "again", "v7"));
  EXPECT_EQ(nullptr, add_table(8, "a-table-name-that-is-longer-than-32", "v8"));

  std::vector<uint32_t> ids;
  ravl_iterator it;
  const morva_ravl_head* head = &store().main_root()->tib_tree_head;
  ravl_init_iterator(head, &it);
  for (void* r = ravl_get_first_node(head, &it); r; r = ravl_get_next_node(head, &it)) {
    ids.push_back(static_cast<morva_tib*>(r)->table_id);
  }
  // The ids were added as 7, 0xFFFFFFFF, 5 and come back sorted, with the fixture's default table
  // among them. The list also proves that the two refused calls left no node behind.
  EXPECT_EQ((std::vector<uint32_t>{5, 7, kDefaultTableId, 0xFFFFFFFFu}), ids);

  EXPECT_TRUE(store().remove_table(7));
  EXPECT_EQ(nullptr, store().find_table(7));
  EXPECT_FALSE(store().remove_table(7));
}

TEST_F(Records, ClientsAreListedInOrderWithTheirFields) {
  // The third argument is the flags and the fourth the wanted index, where 0 lets the store
  // choose. This client gets 1, the next asks for 7 outright, and the third then gets 2.
  morva_pib* a = store().add_client("ospf-1", 5, 0, 0, 0x0000000100000002ull);
  morva_pib* b = store().add_client("mrib", 9, MORVA_PIB_FLAG_MULTICAST, 7);
  morva_pib* c = add_client("bgp-65000");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(nullptr, add_client("ospf-1"));
  // The name is 33 characters long and is refused for its length, whereas the call before it fails
  // because the name is already in use.
  EXPECT_EQ(nullptr, add_client("a-client-name-that-has-33-chars-x"));

  std::vector<morva_pib*> order;
  // The list is linked by stored link values rather than plain pointers, so each step must be
  // converted before use. The conversion gives null after the last client, which ends the loop.
  for (morva_pib* p = morva_pib_from_next_link(store().pib_root()->first_pib); p;
       p = morva_pib_from_next_link(p->next)) {
    order.push_back(p);
  }
  // The order is that of adding, not of index: the indexes along the list read 1, 7, 2.
  EXPECT_EQ((std::vector<morva_pib*>{a, b, c}), order);
  EXPECT_STREQ("ospf-1", a->name);
  EXPECT_EQ(5u, a->client_type);
  EXPECT_EQ(1, a->client_index);
  EXPECT_EQ(7, b->client_index);
  EXPECT_EQ(2, c->client_index) << "the lowest free index";
  EXPECT_EQ(nullptr, store().add_client("pim", 9, 0, 7)) << "index 7 is taken";
  EXPECT_EQ(nullptr, store().add_client("pim", 9, 0, MORVA_MAX_CLIENTS + 1)) << "beyond the last";
  // Explicit indexes run up to and including MORVA_MAX_CLIENTS. The name "pim" is still free here
  // because the two refused calls above did not register it.
  morva_pib* d = store().add_client("pim", 9, 0, MORVA_MAX_CLIENTS);
  EXPECT_NE(nullptr, d) << "the last is free";
  EXPECT_EQ(0x0000000100000002ull, morva_pib_sender_epid(a));
  EXPECT_EQ(MORVA_PIB_FLAG_MULTICAST, b->flags);

  // Removing b takes a client from the middle of the list, so a must be linked on to c for the
  // second walk to reach c and d.
  ASSERT_TRUE(store().remove_client(b));
  order.clear();
  for (morva_pib* p = morva_pib_from_next_link(store().pib_root()->first_pib); p;
       p = morva_pib_from_next_link(p->next)) {
    order.push_back(p);
  }
  EXPECT_EQ((std::vector<morva_pib*>{a, c, d}), order);
}

// Every name is different, so the final refusal can only come from running out of indexes, not
// from a duplicate name.
TEST_F(Records, ThirtyThreeClientsDoNotFitTheIndexes) {
  for (int i = 0; i < MORVA_MAX_CLIENTS; ++i) {
    ASSERT_NE(add_client(("c" + std::to_string(i)).c_str()), nullptr) << i;
  }
  EXPECT_EQ(nullptr, add_client("one-too-many"));
}

TEST_F(Records, NibsAreFoundThroughThePibsTree) {
  add_table(5, "five", "v5");
  morva_pib* a = add_client("a");
  morva_pib* m = add_client("m", 0, MORVA_PIB_FLAG_MULTICAST);
  morva_nib* a5 = store().nib_for(a, 5);
  morva_nib* a_def = store().nib_for(a, kDefaultTableId);
  ASSERT_TRUE(a5 && a_def);
  EXPECT_EQ(a5, store().nib_for(a, 5)) << "one block per client and table";
  // A block is created on demand only for a table that exists. That is why table 5 is added before
  // the first call.
  EXPECT_EQ(nullptr, store().nib_for(a, 99)) << "no such table";

  const uint32_t key = 5;
  // Each client has its own tree, so the table id alone is the key. The comparison is passed in
  // with the call and needs the id in the first four bytes of the block.
  EXPECT_EQ(a5, ravl_lookup_with_comp_func(&a->nib_tree, &key, &reader_compare));
  EXPECT_EQ(morva_ptr_link(a), a5->pib);
  EXPECT_EQ(0u, a5->flags);
  // The flag is not passed to nib_for: it follows from the client, which was added with
  // MORVA_PIB_FLAG_MULTICAST. The plain client's block above has no flags.
  EXPECT_EQ(MORVA_NIB_FLAG_MULTICAST, store().nib_for(m, 5)->flags);
}

TEST_F(Records, RoutesAreLeavesOfTheTablesRouteTree) {
  morva_rte* rte = add_route("2001:db8::/32");
  ASSERT_NE(rte, nullptr);
  // Adding an existing prefix returns the route already there, unlike tables and clients, where a
  // duplicate gives null. The route count checked below therefore stays at 1.
  EXPECT_EQ(rte, add_route("2001:db8::/32")) << "one route per prefix";
  const Prefix p = prefix_of("2001:db8::/32");
  pt_leaf* leaf = pt_lookup(default_table()->route_tree, p.addr, 32, 1);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(morva_ptr_link(rte), morva_leaf_route(leaf));
  EXPECT_EQ(32, morva_leaf_len(leaf));
  EXPECT_EQ(0, std::memcmp(p.addr, morva_leaf_key(leaf), 16));
  EXPECT_EQ(1u, default_table()->route_count);
  // sm_in_range reports 0 when the range lies inside the segment, hence the comparison with zero.
  EXPECT_TRUE(sm_in_range(store().main_handle(), rte, MORVA_RTE_SIZE) == 0)
      << "routes live in the main segment";

  morva_tib* home = nullptr;
  Prefix back;
  // Works backwards from the route record alone to the table that holds it and its prefix.
  ASSERT_TRUE(store().route_home(rte, &home, &back));
  EXPECT_EQ(default_table(), home);
  EXPECT_EQ(32, back.len);
}

TEST_F(Records, EmptyLeafHoldsNoRouteUntilARouteIsAdded) {
  const Prefix p = prefix_of("2001:db8:5::/48");
  pt_leaf* leaf = store().add_empty_leaf(default_table(), p);
  ASSERT_NE(leaf, nullptr);
  // A zero link marks a leaf without a route. The leaf is present in the tree, yet find_route must
  // still answer null for its prefix.
  EXPECT_EQ(0u, morva_leaf_route(leaf));
  EXPECT_EQ(nullptr, store().find_route(default_table(), p));
  morva_rte* rte = store().add_route(default_table(), p);
  ASSERT_NE(rte, nullptr);
  EXPECT_EQ(morva_ptr_link(rte),
            morva_leaf_route(pt_lookup(default_table()->route_tree, p.addr, 48, 1)));
}

TEST_F(Records, LowLevelBuildsStatesThePolicyNeverWould) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* a = add_client("a");
  morva_nib* nib = store().nib_for(a, kDefaultTableId);
  PathSpec spec;
  spec.distance = 200;
  spec.metric = 1;
  spec.flags = MORVA_NH_FLAG_DIRECT | MORVA_NH_FLAG_ATTACHED;
  spec.iod = 12;
  spec.route_type = 23;
  spec.nh_table_id = 5;
  spec.tag = 77;
  spec.link_bw = 1000;
  spec.nh_attr = 0xABCD;
  spec.netflow_type = 1;
  spec.netflow_word1 = 0x11;
  spec.netflow_word2 = 0x22;
  spec.rpf_attr = 0x33;
  ASSERT_TRUE(store::parse_address("fe80::9", spec.gateway));
  morva_nh* worse = store().new_path(nib, spec);
  // Each path keeps the values that spec held when new_path ran, so changing the distance here
  // affects only the second path: 200 for the first, 1 for this one.
  spec.distance = 1;
  morva_nh* better = store().new_path(nib, spec);
  {
    // The fields in_hw and flags are written directly, without a store call that would take the
    // lock, so the guard has to cover them. It also makes the list, the counts and the flags
    // appear to readers as one change.
    auto guard = write_guard();
    store().append_to_list(rte, worse, false);
    store().append_to_list(rte, better, false);
    store().set_best_counts(rte, 5, 3);
    rte->in_hw = 1;
    rte->flags = MORVA_RTE_FLAG_AGED;
  }
  // Listed but held by no contribution, worse first, counts beyond the lists.
  EXPECT_EQ((std::vector<morva_nh*>{worse, better}), list_paths(rte));
  EXPECT_EQ(5, rte->best_count);
  EXPECT_EQ(3, rte->mbest_count);
  EXPECT_EQ(0u, rte->clients);

  const auto* info = morva_link_to<morva_nh_info>(worse->nh_info);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(0, std::memcmp(spec.gateway, info->u.gateway, 16));
  EXPECT_EQ(12u, info->iod);
  // A path with a plain gateway has no recursive next hop record, so the link stays zero.
  EXPECT_EQ(0u, worse->rnh);
  EXPECT_EQ(morva_ptr_link(nib), worse->nib);
  EXPECT_EQ(23u, worse->route_type);
  EXPECT_EQ(5, worse->nh_table_id);
  EXPECT_EQ(77u, worse->tag);
  EXPECT_EQ(1000u, worse->link_bw);
  EXPECT_EQ(0xABCDu, worse->nh_attr);
  EXPECT_EQ(1u, worse->netflow_type);
  EXPECT_EQ(0x11u, worse->netflow_word1);
  EXPECT_EQ(0x22u, worse->netflow_word2);
  EXPECT_EQ(0x33u, worse->rpf_attr);
  EXPECT_EQ(MORVA_NH_FLAG_DIRECT | MORVA_NH_FLAG_ATTACHED, worse->flags);

  morva_rte_nib* c = store().contribution_for(rte, nib, true);
  store().chain_to_contribution(c, better);
  EXPECT_EQ((std::vector<morva_rte_nib*>{c}), contributions(rte, true))
      << "the side is the caller's choice at this level";
  // Chain and list are independent at this level: both paths are on the route's list, but only the
  // one chained here belongs to the contribution.
  EXPECT_EQ((std::vector<morva_nh*>{better}), chain_paths(c));
}

TEST_F(Records, RecursivePathsShareTheirNextHopEntry) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* bgp = add_client("bgp");
  morva_nh* one = add_recursive_path(rte, bgp, "2001:db8:ffff::1");
  morva_rte* other = add_route("2001:db9::/32");
  morva_nh* two = add_recursive_path(other, bgp, "2001:db8:ffff::1");
  ASSERT_TRUE(one && two);
  const auto* info1 = morva_link_to<morva_nh_info>(one->nh_info);
  const auto* info2 = morva_link_to<morva_nh_info>(two->nh_info);
  ASSERT_NE(0u, info1->u.recursive.rnh_entry);
  // Each path has its own reference to next hop information, but both must name the same entry,
  // since table and address match. A resolution stored in that entry then serves both routes.
  EXPECT_EQ(info1->u.recursive.rnh_entry, info2->u.recursive.rnh_entry);
  auto* entry = morva_link_to<morva_rnh_entry>(info1->u.recursive.rnh_entry);
  EXPECT_EQ(2u, store().rnh_entry_users(entry));
  EXPECT_EQ(kDefaultTableId, entry->table_id);
  EXPECT_EQ(0u, entry->resolution) << "unresolved until resolved";

  const auto* rnh = morva_link_to<morva_rnh>(one->rnh);
  ASSERT_NE(rnh, nullptr);
  EXPECT_EQ(128, rnh->prefix_len);
  EXPECT_EQ(0, std::memcmp(entry->addr, rnh->addr, 16));

  morva_resolution* res = resolve("2001:db8:ffff::1", "fe80::77", 42);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(morva_ptr_link(res), entry->resolution);
  EXPECT_EQ(42u, res->iod);
  // The second call changes the existing record, with iod going from 42 to 43, instead of
  // replacing it. The link held in the entry stays valid that way.
  EXPECT_EQ(res, resolve("2001:db8:ffff::1", "fe80::78", 43)) << "re-resolved in place";
  EXPECT_EQ(43u, res->iod);

  // An entry cannot be removed while paths use it. Removing both paths brings the count from 2 to
  // 0 but leaves the entry in place, so it still has to be removed explicitly.
  EXPECT_FALSE(store().remove_rnh_entry(entry)) << "still in use";
  store().remove_path(rte, one);
  store().remove_path(other, two);
  EXPECT_EQ(0u, store().rnh_entry_users(entry));
  EXPECT_TRUE(store().remove_rnh_entry(entry));
}

TEST_F(Records, AttributesTlvsAndNhlfe) {
  morva_rte* rte = add_route("2001:db8::/32");
  morva_pib* bgp = add_client("bgp");
  morva_nh* nh = add_path(rte, bgp, "fe80::1", 1);
  morva_rte_nib* c = contributions(rte)[0];

  const uint8_t extcom[] = {0, 2, 0xFD, 0xE8, 0, 0, 0, 1};
  const uint8_t rd[] = {1, 2, 3};
  morva_tlv* ext_tlv = store().new_tlv(16, extcom, sizeof extcom);
  morva_tlv* rd_tlv = store().new_tlv(30, rd, sizeof rd);
  // The flags mirror which of the two TLVs are given. Each later call replaces the whole set, so a
  // null argument drops that attribute, and two nulls leave no attribute record at all.
  ASSERT_TRUE(store().set_route_attrs(c, ext_tlv, rd_tlv));
  EXPECT_EQ(MORVA_ATTR_FLAG_EXTCOM | MORVA_ATTR_FLAG_RDINFO, c->attr_flags);
  const auto* attrs = morva_link_to<morva_rte_attr>(c->attrs);
  ASSERT_NE(attrs, nullptr);
  const auto* tlv = morva_link_to<morva_tlv>(attrs->extcom);
  EXPECT_EQ(16, tlv->type);
  EXPECT_EQ(sizeof extcom, tlv->length);
  EXPECT_EQ(0, std::memcmp(extcom, tlv->value, sizeof extcom));
  EXPECT_EQ(morva_ptr_link(rd_tlv), attrs->rdinfo);

  ASSERT_TRUE(store().set_route_attrs(c, nullptr, rd_tlv));
  EXPECT_EQ(MORVA_ATTR_FLAG_RDINFO, c->attr_flags);
  ASSERT_TRUE(store().set_route_attrs(c, nullptr, nullptr));
  EXPECT_EQ(0u, c->attrs);
  EXPECT_EQ(0, c->attr_flags);

  // Only the first two of the three bytes in rd are used, which is the length checked below.
  store().set_path_ext_attr(nh, store().new_tlv(4, rd, 2));
  EXPECT_EQ(MORVA_NH_EXT_FLAG_ATTR, nh->ext_flags);
  EXPECT_EQ(2, morva_link_to<morva_tlv>(nh->ext_attr)->length);

  const uint8_t label[] = {0, 0x01, 0x86, 0xA0};
  ASSERT_TRUE(store().set_path_nhlfe(nh, label, sizeof label));
  const auto* rec = morva_link_to<morva_nhlfe_rec>(nh->nhlfe);
  // The label bytes start MORVA_NHLFE_OFFSET bytes into the record, so the record pointer is cast
  // to bytes before the offset is added.
  EXPECT_EQ(0, std::memcmp(label, reinterpret_cast<const uint8_t*>(rec) + MORVA_NHLFE_OFFSET, 4));
  // The array holds just four bytes, so a length of 33 must be refused before anything is read
  // from it.
  EXPECT_FALSE(store().set_path_nhlfe(nh, label, 33));
}

TEST_F(Records, TrackedNextHopsHoldTheirEntryUntilPruned) {
  uint8_t tracked_addr[16];
  uint8_t unused_addr[16];
  ASSERT_TRUE(store::parse_address("2001:db8::1", tracked_addr));
  ASSERT_TRUE(store::parse_address("2001:db8::2", unused_addr));
  morva_rnh_entry* tracked = store().rnh_entry_for(kDefaultTableId, tracked_addr);
  morva_rnh_entry* unused = store().rnh_entry_for(kDefaultTableId, unused_addr);
  morva_rnh_entry* other_table = store().rnh_entry_for(0x80000002u, tracked_addr);
  ASSERT_TRUE(tracked && unused && other_table);
  EXPECT_NE(tracked, other_table) << "entries are per table";
  morva_rnh_entry* tracked_prefix = store().rnh_entry_for(kDefaultTableId, tracked_addr, 64);
  ASSERT_NE(tracked_prefix, nullptr);
  EXPECT_NE(tracked, tracked_prefix) << "a tracked prefix is not the address";
  EXPECT_EQ(tracked_prefix, store().rnh_entry_for(kDefaultTableId, tracked_addr, 64));
  EXPECT_EQ(64, store().rnh_entry_prefix_len(tracked_prefix));
  EXPECT_EQ(128, store().rnh_entry_prefix_len(tracked));
  EXPECT_EQ(nullptr, store().rnh_entry_for(kDefaultTableId, tracked_addr, 129));
  // The prefix entry has no users, so it can go at once. This leaves exactly three entries for the
  // prune further down.
  EXPECT_TRUE(store().remove_rnh_entry(tracked_prefix));
  EXPECT_EQ((std::vector<morva_rnh_entry*>{tracked, unused, other_table}), store().rnh_entries());

  // A hold counts as a user just as a path does: this hold plus the recursive path added next make
  // 2.
  store().hold_rnh_entry(tracked);
  morva_nh* path =
      add_recursive_path(add_route("2001:db8:5::/48"), add_client("bgp"), "2001:db8::1");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(2u, store().rnh_entry_users(tracked));
  resolve("2001:db8::2", "fe80::1", 7);
  // Taken after resolve, so that the resolution block of the unused entry is part of the count. A
  // resolution does not keep its entry alive.
  const uint64_t blocks = store().main_stats().blocks_in_use;

  EXPECT_EQ(2u, store().prune_rnh_entries()) << "the unused entry and the other table's";
  EXPECT_EQ(blocks - 3, store().main_stats().blocks_in_use) << "two entries and one resolution";
  EXPECT_EQ((std::vector<morva_rnh_entry*>{tracked}), store().rnh_entries());

  EXPECT_EQ(1u, store().release_rnh_entry(tracked));
  EXPECT_EQ(0u, store().prune_rnh_entries()) << "the path still names it";
  store::Prefix p = prefix_of("2001:db8:5::/48");
  // Removing the route also removes its path, which was the last user. The entry itself remains
  // until the next prune, so tracked may still be read on the following line.
  ASSERT_TRUE(store().remove_route(default_table(), p));
  EXPECT_EQ(0u, store().rnh_entry_users(tracked));
  EXPECT_EQ(1u, store().prune_rnh_entries());
  EXPECT_TRUE(store().rnh_entries().empty());
}

}  // namespace
}  // namespace morva::testing
