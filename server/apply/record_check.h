// Checks of the records clients send, before anything of them is applied.
#pragma once

#include <morva/records.h>

#include <cstdint>
#include <string>

namespace morva::apply {

// The reason a record is refused, or null when it may be applied.
const char* check_prefix(const uint8_t* prefix, uint32_t len);
const char* check_route_add(const morva_route_add_rec& rec);
const char* check_route_del(const morva_route_del_rec& rec);
const char* check_route_mod(const morva_route_mod_rec& rec);
const char* check_rnh(const morva_rnh_rec& rec);

bool is_link_local(const uint8_t* addr);
// "2001:db8::/32", for log lines.
std::string prefix_text(const uint8_t* addr, uint32_t len);

}  // namespace morva::apply
