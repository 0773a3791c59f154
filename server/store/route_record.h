// How the store lays out a route entry: the record the library reads, followed by the table and
// prefix it is filed under, so that the writer can find a route's home from the route alone.
#pragma once

#include <morva/layout.h>

namespace morva::store {

struct RouteRecord {
  morva_rte rte;  // reserved_0 holds the link of the route's TIB
  uint8_t key[MORVA_IPV6_LEN];
  uint8_t len;
  uint8_t reserved_45[3];
};
static_assert(offsetof(RouteRecord, rte) == 0, "a route's link is its record's link");
static_assert(sizeof(RouteRecord) == 48);

inline RouteRecord* route_record(morva_rte* rte) {
  return reinterpret_cast<RouteRecord*>(rte);
}
inline const RouteRecord* route_record(const morva_rte* rte) {
  return reinterpret_cast<const RouteRecord*>(rte);
}

}  // namespace morva::store
