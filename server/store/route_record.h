// How the store lays out a route entry: the record the library reads, followed by the table and
// prefix it is filed under, so that the writer can find a route's home from the route alone.
#pragma once

#include <morva/layout.h>

#include <cstring>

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

namespace morva::store {

// A contribution as the store lays it out: the record the library reads, then the route it
// belongs to and its place on its block's list of contributions, so that everything one client
// has in a table is found without walking the table.
struct ContributionRecord {
  morva_rte_nib contribution;
  morva_link rte;
  morva_link nib_prev;  // 0 at the head: the head is the block's own word
  morva_link nib_next;
  uint32_t reserved_36;
};
static_assert(offsetof(ContributionRecord, contribution) == 0,
              "a contribution's link is its record's link");
static_assert(sizeof(ContributionRecord) == 40);

inline ContributionRecord* contribution_record(morva_rte_nib* c) {
  return reinterpret_cast<ContributionRecord*>(c);
}

// The head of a block's contribution list lives in the server's part of the block.
inline constexpr size_t kNibContributionsOffset = offsetof(morva_nib, reserved_48);

inline morva_link nib_first_contribution(const morva_nib* nib) {
  morva_link link;
  std::memcpy(&link, reinterpret_cast<const uint8_t*>(nib) + kNibContributionsOffset, sizeof link);
  return link;
}

inline void nib_set_first_contribution(morva_nib* nib, morva_link link) {
  std::memcpy(reinterpret_cast<uint8_t*>(nib) + kNibContributionsOffset, &link, sizeof link);
}

}  // namespace morva::store
