// The forwarding plane's IPv6 load-share hash: deterministic, well mixed, always below n_paths.
#pragma once

#include <cstdint>

extern "C" {

// Index of the path (0 .. n-1) the forwarding plane uses for the flow key (a morva_flow_key).
int pc_fib_ipv6_loadshare_hash(uint8_t ls_mode, uint32_t ls_param, const void *flow_key,
                               uint32_t hash_arg, int32_t n);

}  // extern "C"
