// Following the links between the RIB's shared records, for every reader of the library.  The
// records are valid only under the reader lock.
#pragma once

#include <morva/morva.h>

#include "platform/tree/patricia.h"

// The route a tree leaf holds; null for no leaf or a leaf without a route.
inline morva_rte* morva_leaf_rte(const pt_leaf* leaf) {
  return leaf ? morva_link_to<morva_rte>(morva_leaf_route(leaf)) : nullptr;
}

inline const morva_nh* morva_nh_at(morva_link link) {
  return morva_link_to<const morva_nh>(link);
}

// The client that owns a path: path -> its client's table block -> the client.
inline const morva_pib* morva_path_owner(const morva_nh* nh) {
  const auto* nib = morva_link_to<const morva_nib>(nh->nib);
  return nib ? morva_link_to<const morva_pib>(nib->pib) : nullptr;
}

// fe80::/10: first byte 0xFE, top two bits of the second byte 10.
inline bool morva_is_link_local(const uint8_t* addr) {
  return addr[0] == 0xFE && (addr[1] & 0xC0) == 0x80;
}
