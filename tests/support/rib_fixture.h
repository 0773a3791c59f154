// GoogleTest fixture over an IsolatedRib: each test gets an empty RIB (the table
// "default"/"base" only) in this process's own VDC and runtime directory, with the start-up
// gate closed.  Build the state a case needs with the short builders, or through store() for
// anything else (take a write_guard() around direct field writes), then post_gate() before the
// library starts up.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "store/isolated_rib.h"

namespace morva::testing {

using store::kDefaultTableId;

class RibFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  store::IsolatedRib& rib() { return rib_; }
  store::Store& store() { return rib_.store(); }
  store::Store::WriteGuard write_guard() { return store::Store::WriteGuard(rib_.store()); }
  bool post_gate() { return rib_.post_gate(); }
  // Shuts the library down and replaces the RIB by a new one, at the same fixed windows.
  bool make_rib_anew();
  uint32_t vdc() const { return rib_.vdc(); }
  morva_tib* default_table() const { return rib_.default_table(); }

  morva_tib* add_table(uint32_t table_id, const char* table_name,
                       const char* vrf_name = store::kDefaultVrfName) {
    return rib_.add_table(table_id, table_name, vrf_name);
  }
  morva_pib* add_client(const char* name, uint32_t client_type = 0, uint32_t flags = 0) {
    return rib_.add_client(name, client_type, flags);
  }
  morva_rte* add_route(morva_tib* tib, const char* prefix) { return rib_.add_route(tib, prefix); }
  morva_rte* add_route(const char* prefix) { return rib_.add_route(prefix); }
  morva_nh* add_path(morva_rte* rte, morva_pib* pib, const char* gateway, uint32_t iod,
                     uint8_t distance = 1, uint32_t metric = 0, uint16_t flags = 0) {
    return rib_.add_path(rte, pib, gateway, iod, distance, metric, flags);
  }
  morva_nh* add_recursive_path(morva_rte* rte, morva_pib* pib, const char* rnh_addr,
                               uint32_t rnh_table = kDefaultTableId, uint8_t distance = 200,
                               uint32_t metric = 0, uint16_t flags = 0) {
    return rib_.add_recursive_path(rte, pib, rnh_addr, rnh_table, distance, metric, flags);
  }
  morva_resolution* resolve(const char* rnh_addr, const char* fwd_addr, uint32_t iod,
                            uint32_t table = kDefaultTableId) {
    return rib_.resolve(rnh_addr, fwd_addr, iod, table);
  }

 private:
  store::IsolatedRib rib_;
};

// The paths of one list of a route, in list order.
std::vector<morva_nh*> list_paths(const morva_rte* rte, bool multicast = false);
// The paths on one contribution's chain, in chain order.
std::vector<morva_nh*> chain_paths(const morva_rte_nib* contribution);
// The contributions of one side of a route, in list order.
std::vector<morva_rte_nib*> contributions(const morva_rte* rte, bool multicast = false);

}  // namespace morva::testing
