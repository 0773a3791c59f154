// A started library over an isolated RIB, with short builders that place paths exactly where a
// case needs them (no re-ordering, counts set by hand).
#pragma once

#include <gtest/gtest.h>
#include <morva/morva.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <string>

#include "platform/lock/rwlock.h"
#include "platform/testing/platform_test.h"
#include "support/rib_fixture.h"

namespace morva::testing {

using addr16 = std::array<uint8_t, MORVA_IPV6_LEN>;

inline addr16 ip(const char* text) {
  addr16 a{};
  EXPECT_TRUE(store::parse_address(text, a.data())) << text;
  return a;
}

inline addr16 bytes_of(const uint8_t* p) {
  addr16 a{};
  std::memcpy(a.data(), p, a.size());
  return a;
}

class PathsFixture : public RibFixture {
 protected:
  void SetUp() override {
    RibFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(post_gate());
    ASSERT_EQ(morva_api_init(), 1);
    platform_test::reset();
  }
  void TearDown() override {
    morva_clt.no_lock = 0;
    platform_test::reset();
    morva_api_close();
    RibFixture::TearDown();
  }

  static store::PathSpec direct(const char* gateway, uint32_t iod, uint16_t flags = 0) {
    store::PathSpec spec;
    EXPECT_TRUE(store::parse_address(gateway, spec.gateway));
    spec.iod = iod;
    spec.flags = flags;
    return spec;
  }

  // A recursive spec whose next hop entry lives in `table`; resolve it with resolve().
  store::PathSpec recursive(const char* rnh_addr, uint32_t table = kDefaultTableId) {
    store::PathSpec spec;
    auto a = ip(rnh_addr);
    auto guard = write_guard();
    spec.rnh_entry = store().rnh_entry_for(table, a.data());
    std::memcpy(spec.rnh_addr, a.data(), a.size());
    return spec;
  }

  // Appends a path of `pib` to the end of the route's list and of its contribution's chain,
  // leaving the best counts alone.
  morva_nh* place(morva_rte* rte, morva_pib* pib, const store::PathSpec& spec,
                  bool multicast = false, uint32_t table = kDefaultTableId) {
    auto guard = write_guard();
    morva_nib* nib = store().nib_for(pib, table);
    morva_nh* nh = store().new_path(nib, spec);
    store().append_to_list(rte, nh, multicast);
    const bool mclients = (nib->flags & MORVA_NIB_FLAG_MULTICAST) != 0;
    store().chain_to_contribution(store().contribution_for(rte, nib, mclients), nh);
    return nh;
  }

  // Direct field writes, under the write lock like every change of the RIB.
  template <class F>
  void edit(F&& change) {
    auto guard = write_guard();
    change();
  }

  void counts(morva_rte* rte, uint8_t best, uint8_t mbest = 0) {
    auto guard = write_guard();
    store().set_best_counts(rte, best, mbest);
  }

  // One client with `n` direct best paths on the route, gateways 2001:db8:ffff::1.., interfaces 1..
  morva_pib* ecmp(morva_rte* rte, int n, const char* client = "ecmp") {
    morva_pib* pib = add_client(client);
    for (int i = 0; i < n; ++i) {
      std::string gw = "2001:db8:ffff::" + std::to_string(i + 1);
      place(rte, pib, direct(gw.c_str(), static_cast<uint32_t>(i + 1)));
    }
    counts(rte, static_cast<uint8_t>(n), rte->mbest_count);
    return pib;
  }
};

}  // namespace morva::testing
