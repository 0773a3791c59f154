// The redistribution filter: mask bits, flags that steer the choice, the record and its TLVs.
#include <string>
#include <vector>

#include "paths/paths_fixture.h"

namespace morva::testing {
namespace {

// Runs morva_do_redist_route for one route whose owner decides, through a mask, which other
// clients may receive it. SetUp creates the owner and the route, asking adds a client with a
// chosen index, mask sets the owner's bits, and redist makes the call for the fixed prefix. Cases
// set the mask, the paths and the best counts before asking, then look at the result, the flags
// and the filled record. A derived fixture hangs TLVs on the route and also watches the log.
class RedistTest : public PathsFixture {
 protected:
  void SetUp() override {
    PathsFixture::SetUp();
    if (HasFatalFailure()) return;
    // An index that none of the asking clients below takes.
    owner_ = store().add_client("owner", 5, 0, 20);
    rte_ = add_route("2001:db8::/32");
  }

  morva_pib* asking(uint8_t index) {
    auto guard = write_guard();
    morva_pib* pib = store().add_client(("ask" + std::to_string(index)).c_str(), 9, 0, index);
    // The call refuses a client that has no block in the table, so one is created along with the
    // client.
    if (pib) store().nib_for(pib, kDefaultTableId);
    return pib;
  }

  void mask(uint64_t bits) {
    edit([&] { morva_nib_set_redist_mask(store().nib_for(owner_, kDefaultTableId), bits); });
  }

  int redist(const morva_pib* client, morva_redist_info* info, uint32_t* flags) {
    return morva_do_redist_route(client, kDefaultTableId, ip("2001:db8::").data(), 32, info, flags);
  }

  morva_pib* owner_ = nullptr;
  morva_rte* rte_ = nullptr;
};

TEST_F(RedistTest, MaskBitOfTheClientIndexAdmits) {
  struct kase {
    uint8_t index;
    uint64_t mask;
    int result;
  };
  // Bit index - 1 admits a client: index 2 needs 0x2, index 32 needs 0x80000000, and 0x7FFFFFFF
  // has every lower bit but not that one. Index 33 is refused even with all 64 bits set.
  const kase cases[] = {
      {1, 0x1, 1},         {2, 0x1, 0},         {2, 0x2, 1},
      {32, 0x80000000, 1}, {32, 0x7FFFFFFF, 0}, {33, ~uint64_t{0}, 0},
  };
  place(rte_, owner_, direct("fe80::1", 1));
  counts(rte_, 1);
  for (const kase& k : cases) {
    SCOPED_TRACE(::testing::Message() << "index " << int(k.index) << " mask " << k.mask);
    mask(k.mask);
    // Indexes 2 and 32 occur twice, and the second time the client made earlier is found by its
    // name.
    morva_pib* client = store().find_client(("ask" + std::to_string(k.index)).c_str());
    if (!client) client = k.index <= 32 ? asking(k.index) : nullptr;
    if (!client) {
      // Index 33 cannot be given by the store; write it into a client directly.
      client = asking(3);
      edit([&] { client->client_index = k.index; });
    }
    // Starting from 0xEE shows that the flags are cleared to 0 even when the mask refuses the
    // client.
    uint32_t flags = 0xEE;
    EXPECT_EQ(redist(client, nullptr, &flags), k.result);
    EXPECT_EQ(flags, 0u);
  }
}

TEST_F(RedistTest, NeverSelectedAndHeldPaths) {
  morva_pib* client = asking(1);
  mask(0x1);
  morva_nh* never = place(rte_, owner_, direct("fe80::1", 1, MORVA_NH_FLAG_NO_SELECT));
  morva_nh* held = place(rte_, owner_, direct("fe80::2", 2, MORVA_NH_FLAG_HELD));
  morva_nh* plain = place(rte_, owner_, direct("fe80::3", 3));
  edit([&] { plain->metric = 33; });
  // The count covers the first two paths. The never selected one is skipped, and the held one
  // gives 1 with its flag reported and the record left alone.
  counts(rte_, 2);

  morva_redist_info info;
  std::memset(&info, 0xAB, sizeof info);
  const morva_redist_info untouched = info;
  uint32_t flags = 0;
  EXPECT_EQ(redist(client, &info, &flags), 1);
  EXPECT_EQ(flags, MORVA_NH_FLAG_HELD);
  EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);

  counts(rte_, 3);  // a later plain best path is taken instead
  EXPECT_EQ(redist(client, &info, &flags), 1);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(info.metric, 33u);
  (void)never;
  (void)held;
}

TEST_F(RedistTest, OnlyBestPathsAndTheMulticastListWhenUnicastHasNoCandidate) {
  morva_pib* client = asking(1);
  mask(0x1);
  place(rte_, owner_, direct("fe80::1", 1));
  counts(rte_, 0);
  uint32_t flags = 0;
  EXPECT_EQ(redist(client, nullptr, &flags), 0);  // not a best path
  morva_nh* m = place(rte_, owner_, direct("fe80::2", 2), /*multicast=*/true);
  edit([&] { m->metric = 77; });
  // The unicast path still does not count as best, so the candidate has to come from the multicast
  // list, as metric 77 confirms.
  counts(rte_, 0, 1);
  morva_redist_info info{};
  EXPECT_EQ(redist(client, &info, &flags), 1);
  EXPECT_EQ(info.metric, 77u);
}

TEST_F(RedistTest, FillsTheRecord) {
  morva_pib* client = asking(4);
  // Index 4 is admitted by bit 3, which is 0x8.
  mask(0x8);
  store::PathSpec spec = direct("fe80::1", 1, MORVA_NH_FLAG_REPORTED);
  spec.nh_attr = 0x1234;
  spec.tag = 0x55;
  spec.metric = 66;
  spec.distance = 110;
  spec.route_type = 0x107;
  place(rte_, owner_, spec);
  counts(rte_, 1);
  // The byte for the asking client sits at its index less one, so index 4 reads entry 3.
  edit([&] { store().nib_for(owner_, kDefaultTableId)->client_bytes[3] = 0x4C; });
  morva_redist_info info;
  std::memset(&info, 0xAB, sizeof info);
  uint32_t flags = 0xEE;
  ASSERT_EQ(redist(client, &info, &flags), 1);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(info.table_id, kDefaultTableId);
  EXPECT_EQ(bytes_of(info.prefix), ip("2001:db8::"));
  EXPECT_EQ(info.prefix_len, 32);
  // Only the low byte of the path's route type reaches the record: 0x107 becomes 0x07.
  EXPECT_EQ(info.route_type, 0x07);
  EXPECT_EQ(info.distance, 110);
  // The path's MORVA_NH_FLAG_REPORTED shows up here as 1, while the returned flags stay 0.
  EXPECT_EQ(info.path_flag15, 1);
  EXPECT_EQ(info.owner, morva_ptr_link(owner_));
  EXPECT_EQ(info.owner_type, 5u);
  EXPECT_EQ(info.client_byte, 0x4C);
  EXPECT_EQ(info.nh_attr, 0x1234u);
  EXPECT_EQ(info.tag, 0x55u);
  EXPECT_EQ(info.metric, 66u);
  EXPECT_EQ(info.extcom_len, 0);
  EXPECT_EQ(info.rdinfo_len, 0);
  EXPECT_EQ(info.reserved_34[0], 0xAB);  // gaps are not written
  EXPECT_EQ(info.reserved_102[0], 0xAB);
}

TEST_F(RedistTest, RefusedCallsWriteNothing) {
  morva_pib* client = asking(1);
  mask(0x1);
  place(rte_, owner_, direct("fe80::1", 1));
  counts(rte_, 1);
  uint32_t flags = 0xEE;
  EXPECT_EQ(redist(nullptr, nullptr, &flags), 0);
  // A null client is turned away before the flags are written; a client without a block, further
  // down, is refused after they are cleared.
  EXPECT_EQ(flags, 0xEEu);
  EXPECT_EQ(redist(client, nullptr, nullptr), 0);
  // A client without a block in the table, and a prefix without a route.
  morva_pib* stranger = add_client("stranger");
  EXPECT_EQ(redist(stranger, nullptr, &flags), 0);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(
      morva_do_redist_route(client, kDefaultTableId, ip("3fff::").data(), 16, nullptr, &flags), 0);
  morva_api_close();
  // The flags were cleared by the calls above, so they are filled again to show that a closed
  // library does not touch them.
  flags = 0xEE;
  EXPECT_EQ(redist(client, nullptr, &flags), 0);
  EXPECT_EQ(flags, 0xEEu);
  // The library is started again in the order SetUp uses, because the teardown closes it once
  // more.
  ASSERT_TRUE(post_gate());
  ASSERT_EQ(morva_api_init(), 1);
}

// Lets one case redistribute the same route several times with different TLVs. copy replaces the
// TLVs on the route's first contribution, makes the call and returns the record, and lines gives
// the text logged since copy last cleared the log.
class TlvCopyTest : public RedistTest {
 protected:
  // Attaches TLVs of the given lengths (negative: the flag without a TLV) and redistributes.
  morva_redist_info copy(int extcom_len, int rdinfo_len) {
    morva_pib* client = store().find_client("ask1");
    if (!client) client = asking(1);
    mask(0x1);
    // The path is placed by the first call alone, so repeated calls change the TLVs and not the
    // route's list.
    if (list_paths(rte_).empty()) {
      place(rte_, owner_, direct("fe80::1", 1));
      counts(rte_, 1);
    }
    uint8_t value[60];
    // Byte i holds i + 1, so the last byte of a copied value equals its length: for 18 bytes,
    // entry 17 is 18. The 60 bytes cover the longest length used, 55.
    for (int i = 0; i < 60; ++i) value[i] = static_cast<uint8_t>(i + 1);
    edit([&] {
      morva_rte_nib* c = contributions(rte_)[0];
      morva_tlv* ext = extcom_len >= 0 ? store().new_tlv(1, value, uint8_t(extcom_len)) : nullptr;
      morva_tlv* rd = rdinfo_len >= 0 ? store().new_tlv(2, value, uint8_t(rdinfo_len)) : nullptr;
      // A placeholder keeps the attrs record when a case wants a flag without its TLV.
      morva_tlv* keep = store().new_tlv(9, value, 0);
      store().set_route_attrs(c, ext ? ext : keep, rd ? rd : keep);
      c->attr_flags = 0;
      morva_rte_attr* attrs = morva_link_to<morva_rte_attr>(c->attrs);
      // Lengths of 0 and up give the flag with a TLV, -1 gives the flag with its link cleared just
      // below, and -2 leaves the flag off, so the placeholder is not consulted.
      if (extcom_len != -2) c->attr_flags |= MORVA_ATTR_FLAG_EXTCOM;
      if (rdinfo_len != -2) c->attr_flags |= MORVA_ATTR_FLAG_RDINFO;
      if (extcom_len == -1) attrs->extcom = 0;
      if (rdinfo_len == -1) attrs->rdinfo = 0;
    });
    // Clearing the log right before the call keeps lines from earlier rounds out of the check.
    platform_test::clear_log_lines();
    morva_redist_info info;
    std::memset(&info, 0xAB, sizeof info);
    uint32_t flags = 0;
    EXPECT_EQ(redist(client, &info, &flags), 1);
    return info;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& l : platform_test::log_lines()) out.push_back(l.text);
    return out;
  }
};

TEST_F(TlvCopyTest, AcceptedLengthsAreCopied) {
  for (int len : {0, 18, 24, 54}) {
    SCOPED_TRACE(len);
    morva_redist_info info = copy(len, 8);
    EXPECT_EQ(info.extcom_len, len);
    // A length of 0 is accepted but has no last byte, and len - 1 would index before the array.
    if (len) {
      EXPECT_EQ(info.extcom[len - 1], len);
    }
    EXPECT_EQ(info.rdinfo_len, 8);
    EXPECT_EQ(info.rdinfo[7], 8);
    EXPECT_TRUE(lines().empty());
  }
  EXPECT_EQ(copy(18, 0).rdinfo_len, 0);
}

TEST_F(TlvCopyTest, RefusedLengthsAndMissingTlvsAreLoggedAndSkipped) {
  struct kase {
    int extcom, rdinfo;
    const char* line;
  };
  // Each row turns the other TLV off with -2, so the expected line can only come from the one
  // under test.
  const kase cases[] = {
      {16, -2, "Retrieved invalid extcom length (16)."},
      {55, -2, "Retrieved invalid extcom length (55)."},
      {-2, 7, "Retrieved invalid rdinfo length (7)."},
      {-1, -2, "Could not retrieve extcom TLV"},
      {-2, -1, "Could not retrieve rdinfo TLV"},
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(k.line);
    morva_redist_info info = copy(k.extcom, k.rdinfo);
    EXPECT_EQ(info.extcom_len, 0);
    EXPECT_EQ(info.rdinfo_len, 0);
    // The length is set to 0 but no value byte is copied, so the fill is still there.
    EXPECT_EQ(info.extcom[0], 0xAB);
    EXPECT_EQ(info.metric, 0u);  // the rest of the record is filled
    bool seen = false;
    // Searching for the text inside each line lets the logger put something around it, and other
    // lines may be present.
    for (const std::string& l : lines()) seen |= l.find(k.line) != std::string::npos;
    EXPECT_TRUE(seen);
  }
}

}  // namespace
}  // namespace morva::testing
