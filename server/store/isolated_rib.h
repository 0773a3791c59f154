// A RIB in a virtual device context of its own, for tests and benchmarks: a VDC number that no
// other process on the host uses, a private runtime directory, the store's segments with the
// default table, short builders, and the start-up gate the way the server opens it.
//
// The VDC number and runtime directory are claimed once per process (the library remembers its
// semaphore name for the whole process) and released when the process exits; the segments are
// created by open() and removed by close(), so each test starts from an empty RIB.
#pragma once

#include <cstdint>
#include <string>

#include "store/store.h"

namespace morva::store {

class IsolatedRib {
 public:
  IsolatedRib() = default;
  ~IsolatedRib() { close(); }
  IsolatedRib(const IsolatedRib&) = delete;
  IsolatedRib& operator=(const IsolatedRib&) = delete;

  // Claims the process's VDC and runtime directory (first call only), points the platform
  // settings at them, creates the segments and the table "default"/"base".  The start-up gate
  // is left closed.  False with errno set on failure.
  bool open(const StoreConfig& config = {});
  // Removes the segments and closes the gate again.  Safe to call twice.
  void close();
  bool is_open() const { return store_.created(); }

  // Opens the gate as the server does: open or create the start-up semaphore with value 0 and
  // post it once.
  bool post_gate();

  Store& store() { return store_; }
  uint32_t vdc() const;
  const std::string& rundir() const;
  // "/morva-api-NNN" of this process's VDC.
  const std::string& gate_name() const;
  morva_tib* default_table() const { return store_.find_table(kDefaultTableId); }

  // --- Builders: short forms of the store's calls, each under the write lock --------------------
  morva_tib* add_table(uint32_t table_id, const char* table_name,
                       const char* vrf_name = kDefaultVrfName);
  morva_pib* add_client(const char* name, uint32_t client_type = 0, uint32_t flags = 0);
  morva_rte* add_route(morva_tib* tib, const char* prefix);
  morva_rte* add_route(const char* prefix) { return add_route(default_table(), prefix); }
  // A direct path through the policy level: ordered into the list, counted, contributed.
  morva_nh* add_path(morva_rte* rte, morva_pib* pib, const char* gateway, uint32_t iod,
                     uint8_t distance = 1, uint32_t metric = 0, uint16_t flags = 0);
  // A recursive path whose next hop `rnh_addr` is resolved in `rnh_table` (entry shared).
  morva_nh* add_recursive_path(morva_rte* rte, morva_pib* pib, const char* rnh_addr,
                               uint32_t rnh_table = kDefaultTableId, uint8_t distance = 200,
                               uint32_t metric = 0, uint16_t flags = 0);
  // Resolves the next-hop entry of `rnh_addr` in `table` to a forwarding address and interface.
  morva_resolution* resolve(const char* rnh_addr, const char* fwd_addr, uint32_t iod,
                            uint32_t table = kDefaultTableId);

 private:
  Store store_;
};

}  // namespace morva::store
