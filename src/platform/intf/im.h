// Interface manager: a small registry of the router's interfaces by ordinal (iod).  The server,
// tools and tests register interfaces and their kind; the library only asks for the kind.  An
// ordinal nobody registered is neither null nor point-to-point.
#pragma once

#include <cstdint>

extern "C" {

#define IM_MAX_INTERFACES 256
#define IM_NAME_BYTES 32

typedef enum im_kind {
  IM_KIND_BROADCAST = 0,
  IM_KIND_NULL = 1,  // the discard interface
  IM_KIND_P2P = 2,
} im_kind;

// 1 = registered (or re-registered with the new name and kind); 0 = the registry is full or
// the name is null.  Names longer than IM_NAME_BYTES - 1 are cut.
int im_register_interface(uint32_t iod, const char* name, im_kind kind);
int im_unregister_interface(uint32_t iod);
// 1 and *kind set when iod is registered.
int im_get_kind(uint32_t iod, im_kind* kind);
// Ordinal of the interface with that name, or 0 with *found 0.
uint32_t im_find_by_name(const char* name, int* found);

int im_is_null0(uint32_t iod);
int im_is_p2p(uint32_t iod);

// The kernel's interface index behind an ordinal, for programs that meet the kernel: a registered
// interface is the kernel's interface of that name (0 when the kernel has none); an ordinal
// nobody registered is taken to be the kernel's index itself.
uint32_t im_iod_to_ifindex(uint32_t iod);
// The reverse: the ordinal registered under the kernel interface's name, else the index itself.
uint32_t im_ifindex_to_iod(uint32_t ifindex);

}  // extern "C"

namespace morva::platform {
void im_reset();  // forgets every interface
}  // namespace morva::platform
