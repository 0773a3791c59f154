/*
 * Keeps a fixed-size table of interfaces, by iod, with their names and kinds. One shared mutex
 * guards it: changes take it exclusively, lookups share it. Conversion to and from the system's
 * interface index goes through the name, and a number the table can't match is handed back
 * unchanged.
 */
#include "platform/intf/im.h"

#include <net/if.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace morva::platform {
namespace {

// used marks a taken slot, so a zeroed record is a free one and 0 remains usable as an iod.
struct Interface {
  bool used;
  uint32_t iod;
  im_kind kind;
  char name[IM_NAME_BYTES];
};

struct Registry {
  std::shared_mutex lock;
  Interface table[IM_MAX_INTERFACES];
};

Registry& registry() {
  static Registry r;
  return r;
}

// The caller holds the lock, and the pointer may be used only as long as it does.
Interface* find(Registry& r, uint32_t iod) {
  for (Interface& i : r.table) {
    if (i.used && i.iod == iod) return &i;
  }
  return nullptr;
}

// An unregistered iod has no kind, so the answer is false whichever kind is asked for.
bool has_kind(uint32_t iod, im_kind kind) {
  Registry& r = registry();
  std::shared_lock guard(r.lock);
  const Interface* i = find(r, iod);
  return i != nullptr && i->kind == kind;
}

}  // namespace

void im_reset() {
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  for (Interface& i : r.table) i = {};
}

}  // namespace morva::platform

extern "C" {

int im_register_interface(uint32_t iod, const char* name, im_kind kind) {
  using namespace morva::platform;
  if (name == nullptr) return 0;
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  // A known iod keeps its slot and gets the new name and kind, so an iod never fills two slots.
  // Otherwise the first free slot is taken, and a full table gives 0.
  Interface* slot = find(r, iod);
  for (Interface& i : r.table) {
    if (slot != nullptr) break;
    if (!i.used) slot = &i;
  }
  if (slot == nullptr) return 0;
  slot->used = true;
  slot->iod = iod;
  slot->kind = kind;
  // A longer name is cut to IM_NAME_BYTES - 1 characters and still ends in a null byte.
  std::snprintf(slot->name, sizeof slot->name, "%s", name);
  return 1;
}

int im_unregister_interface(uint32_t iod) {
  using namespace morva::platform;
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  Interface* i = find(r, iod);
  if (i == nullptr) return 0;
  *i = {};
  return 1;
}

int im_get_kind(uint32_t iod, im_kind* kind) {
  using namespace morva::platform;
  Registry& r = registry();
  std::shared_lock guard(r.lock);
  const Interface* i = find(r, iod);
  if (i == nullptr) return 0;
  if (kind != nullptr) *kind = i->kind;
  return 1;
}

uint32_t im_find_by_name(const char* name, int* found) {
  using namespace morva::platform;
  // The return value 0 may also be a registered iod; only found tells the two apart.
  if (found != nullptr) *found = 0;
  if (name == nullptr) return 0;
  Registry& r = registry();
  std::shared_lock guard(r.lock);
  for (const Interface& i : r.table) {
    if (i.used && std::strncmp(i.name, name, sizeof i.name) == 0) {
      if (found != nullptr) *found = 1;
      return i.iod;
    }
  }
  return 0;
}

uint32_t im_iod_to_ifindex(uint32_t iod) {
  using namespace morva::platform;
  // The name is copied so that the lock is released before the system is asked.
  char name[IM_NAME_BYTES];
  {
    Registry& r = registry();
    std::shared_lock guard(r.lock);
    const Interface* i = find(r, iod);
    if (i == nullptr) return iod;
    std::memcpy(name, i->name, sizeof name);
  }
  // Gives 0 when the system has no interface of that name.
  return if_nametoindex(name);
}

uint32_t im_ifindex_to_iod(uint32_t ifindex) {
  char name[IF_NAMESIZE];
  if (if_indextoname(ifindex, name) == nullptr) return ifindex;
  int found = 0;
  uint32_t iod = im_find_by_name(name, &found);
  return found ? iod : ifindex;
}

int im_is_null0(uint32_t iod) {
  return morva::platform::has_kind(iod, IM_KIND_NULL) ? 1 : 0;
}
int im_is_p2p(uint32_t iod) {
  return morva::platform::has_kind(iod, IM_KIND_P2P) ? 1 : 0;
}

}  // extern "C"
