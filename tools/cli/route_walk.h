// A table's routes one by one, each copied out under one short hold of the reader lock, so a
// reader may write them wherever it likes, as slowly as it likes, without holding up the server's
// writer, and never holds more than one route in memory.
#pragma once

#include <morva/morva.h>

#include <cstddef>
#include <functional>

#include "cli/route_view.h"

namespace morva::cli {

// Hands every route of the table in prefix order to `emit`; with `only` set, only the routes that
// client contributes to.  `walker` is any registered client: the library's walks start from one.
// The number of routes handed over.
size_t walk_routes(const morva_pib* walker, uint32_t table_id, const morva_pib* only,
                   const std::function<void(const RouteView&)>& emit);

// The same for the routes of `root` and its more-specifics only: the walk starts at the root and
// ends past the last address it covers.
size_t walk_routes_within(const morva_pib* walker, uint32_t table_id, const morva_pib* only,
                          const Prefix& root, const std::function<void(const RouteView&)>& emit);

// True when `prefix/length` lies within `root` (is it or one of its more-specifics).
bool prefix_within(const Address& prefix, uint8_t length, const Prefix& root);

}  // namespace morva::cli
