// Feeds the kernel's own routes (connected, kernel, static and boot routes of chosen tables) into
// the RIB as one client, and keeps them current from the kernel's route, address and link
// events.  A path through a link that is down is withdrawn until the link comes back.
#pragma once

#include <morva/morva.h>
#include <morva/records.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "fib/kernel_route.h"
#include "fib/route_socket.h"

namespace morva::fib {

struct ImportTable {
  uint32_t kernel_table;
  uint32_t rib_table;
};

class KernelImport {
 public:
  KernelImport(RouteSocket& requests, morva_pib* client, std::vector<ImportTable> tables,
               uint8_t own_protocol);

  // Reads the kernel's links and routes and brings the RIB in line with them.
  bool full_import();
  // One event from the kernel's route, address or link groups.
  void on_event(const struct nlmsghdr* nlh);
  // Sends what the events changed to the RIB.
  bool flush();
  size_t imported() const { return imported_.size(); }

 private:
  // A path as the RIB has it for this client.
  struct Path {
    Address gateway;
    uint32_t ifindex;
    bool connected;  // the kernel's own (interface) route
    uint32_t metric;
    bool blackhole;
    auto operator<=>(const Path&) const = default;
  };
  using Key = std::pair<uint32_t, Prefix>;  // RIB table, prefix

  const ImportTable* table_for(uint32_t kernel_table) const;
  bool accepts(const ParsedRoute& r) const;
  void note_route(const ParsedRoute& r, bool present);
  std::set<Path> wanted(const Key& key) const;
  void reconcile(const Key& key);
  void reconcile_all();

  RouteSocket& requests_;
  morva_pib* client_;
  std::vector<ImportTable> tables_;
  uint8_t own_protocol_;
  // The kernel's routes per prefix, one per metric (IPv6 keys routes by metric too).
  std::map<Key, std::map<uint32_t, std::vector<Path>>> kernel_;
  std::map<Key, std::set<Path>> imported_;
  std::set<uint32_t> links_down_;
  std::set<Key> dirty_;
  bool resync_ = false;
  std::vector<morva_route_add_rec> adds_;
  std::vector<morva_route_del_rec> dels_;
};

}  // namespace morva::fib
