// The forwarding plane's IPv6 load-share hash: deterministic, well mixed, always below n_paths.
#pragma once

#include <cstdint>

extern "C" {

// Bytes of a flow key the hash reads: two 16-byte addresses and two 32-bit words of flow values.
#define PC_FIB_FLOW_KEY_BYTES 40

// Index of the path (0 .. n-1) the forwarding plane uses for the flow key (a morva_flow_key of
// PC_FIB_FLOW_KEY_BYTES bytes); -1 when n is not positive.  ls_mode, ls_param and hash_arg seed
// the hash, so the same flow may take another path under other parameters.
int pc_fib_ipv6_loadshare_hash(uint8_t ls_mode, uint32_t ls_param, const void* flow_key,
                               uint32_t hash_arg, int32_t n);

}  // extern "C"

namespace morva::platform {
// While on, the hash answers `answer` whatever it is asked (also values outside 0 .. n-1).
void loadshare_hash_force(bool on, int answer);
}  // namespace morva::platform
