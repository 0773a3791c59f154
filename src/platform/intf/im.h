// Interface manager: a small registry of the router's interfaces by ordinal (iod).
#pragma once

#include <cstdint>

extern "C" {

int im_is_null0(uint32_t iod);
int im_is_p2p(uint32_t iod);

}  // extern "C"
