// Recursive next-hop entries, shared by every path that names the same next hop in a table, and
// their resolutions.
#include <cstring>
#include <string>

#include "store/store.h"

namespace morva::store {
namespace {

// The entry's user count and prefix length live in the server's part of the record.
constexpr size_t kUsersOffset = offsetof(morva_rnh_entry, reserved_24);
constexpr size_t kLenOffset = offsetof(morva_rnh_entry, reserved_16);

// The count is copied bytewise because the reserved bytes are not declared as an integer. Changes
// are a plain read and write, so they need the write lock.
uint32_t users_of(const morva_rnh_entry* entry) {
  uint32_t users;
  std::memcpy(&users, reinterpret_cast<const uint8_t*>(entry) + kUsersOffset, sizeof users);
  return users;
}

void set_users(morva_rnh_entry* entry, uint32_t users) {
  std::memcpy(reinterpret_cast<uint8_t*>(entry) + kUsersOffset, &users, sizeof users);
}

uint8_t len_of(const morva_rnh_entry* entry) {
  return reinterpret_cast<const uint8_t*>(entry)[kLenOffset];
}

// Ordered by table, then address, then length.
std::pair<uint32_t, std::string> entry_key(uint32_t table_id, const uint8_t* addr, uint8_t len) {
  std::string bytes(reinterpret_cast<const char*>(addr), MORVA_IPV6_LEN);
  // The length is part of the key, so the same address with lengths 64 and 128 has two entries.
  // Strings compare their characters as unsigned bytes, which keeps addresses in numeric order.
  bytes.push_back(static_cast<char>(len));
  return {table_id, std::move(bytes)};
}

}  // namespace

morva_rnh_entry* Store::rnh_entry_for(uint32_t table_id, const uint8_t addr[MORVA_IPV6_LEN],
                                      uint8_t prefix_len) {
  WriteGuard guard(*this);
  if (!guard.held()) return nullptr;
  if (!created() || addr == nullptr || prefix_len > 128) return nullptr;
  auto key = entry_key(table_id, addr, prefix_len);
  if (auto it = rnh_entries_.find(key); it != rnh_entries_.end()) return it->second;
  // Only address, table and length are written below. The user count and resolution link are not,
  // so the code relies on the allocator handing out zeroed memory.
  auto* entry = static_cast<morva_rnh_entry*>(main_alloc_.alloc(sizeof(morva_rnh_entry)));
  if (entry == nullptr) return nullptr;
  std::memcpy(entry->addr, addr, MORVA_IPV6_LEN);
  entry->table_id = table_id;
  reinterpret_cast<uint8_t*>(entry)[kLenOffset] = prefix_len;
  rnh_entries_.emplace(std::move(key), entry);
  // The entry is returned without a hold. Until a path or hold_rnh_entry() adds a user,
  // prune_rnh_entries() may free it.
  return entry;
}

morva_resolution* Store::resolve(morva_rnh_entry* entry, const uint8_t fwd_addr[MORVA_IPV6_LEN],
                                 uint32_t iod) {
  WriteGuard guard(*this);
  if (!guard.held()) return nullptr;
  if (entry == nullptr || fwd_addr == nullptr) return nullptr;
  auto* resolution = morva_link_to<morva_resolution>(entry->resolution);
  // An existing resolution is overwritten in place, so its link stays the same when the forwarding
  // address or interface changes. A new one is filled in before it is linked.
  if (resolution == nullptr) {
    resolution = static_cast<morva_resolution*>(main_alloc_.alloc(sizeof(morva_resolution)));
    if (resolution == nullptr) return nullptr;
  }
  std::memcpy(resolution->fwd_addr, fwd_addr, MORVA_IPV6_LEN);
  resolution->iod = iod;
  entry->resolution = morva_ptr_link(resolution);
  return resolution;
}

void Store::clear_resolution(morva_rnh_entry* entry) {
  WriteGuard guard(*this);
  if (!guard.held()) return;
  if (entry == nullptr || entry->resolution == 0) return;
  auto* resolution = morva_link_to<morva_resolution>(entry->resolution);
  // Unlinked before it is freed, so that the entry does not point to released memory.
  entry->resolution = 0;
  main_alloc_.free(resolution, sizeof *resolution);
}

uint8_t Store::rnh_entry_prefix_len(const morva_rnh_entry* entry) const {
  return entry ? len_of(entry) : 0;
}

uint32_t Store::rnh_entry_users(const morva_rnh_entry* entry) const {
  return entry ? users_of(entry) : 0;
}

// Takes no lock and does not accept null; the caller must hold the write lock. hold_rnh_entry() is
// the form that checks both.
void Store::rnh_entry_acquire(morva_rnh_entry* entry) {
  set_users(entry, users_of(entry) + 1);
}

// A count of 0 stays 0 instead of wrapping. Reaching 0 does not free the entry: it remains
// available for reuse until it is pruned or removed.
void Store::rnh_entry_release(morva_rnh_entry* entry) {
  if (entry != nullptr && users_of(entry) > 0) set_users(entry, users_of(entry) - 1);
}

void Store::hold_rnh_entry(morva_rnh_entry* entry) {
  WriteGuard guard(*this);
  if (!guard.held()) return;
  if (entry != nullptr) rnh_entry_acquire(entry);
}

// Returns the users left. The result is also 0 for a null entry or when the lock was not obtained,
// so 0 alone does not prove that a hold was dropped.
uint32_t Store::release_rnh_entry(morva_rnh_entry* entry) {
  WriteGuard guard(*this);
  if (!guard.held()) return 0;
  rnh_entry_release(entry);
  return rnh_entry_users(entry);
}

std::vector<morva_rnh_entry*> Store::rnh_entries() const {
  std::vector<morva_rnh_entry*> out;
  out.reserve(rnh_entries_.size());
  for (const auto& [key, entry] : rnh_entries_) out.push_back(entry);
  return out;
}

size_t Store::prune_rnh_entries() {
  WriteGuard guard(*this);
  if (!guard.held()) return 0;
  size_t removed = 0;
  // Walks a copy of the list, because remove_rnh_entry() erases from the map. With user counts 2,
  // 0 and 0 it removes two entries and returns 2.
  for (morva_rnh_entry* entry : rnh_entries()) {
    if (users_of(entry) == 0 && remove_rnh_entry(entry)) ++removed;
  }
  return removed;
}

bool Store::remove_rnh_entry(morva_rnh_entry* entry) {
  WriteGuard guard(*this);
  if (!guard.held()) return false;
  if (entry == nullptr || users_of(entry) != 0) return false;
  // The key is rebuilt from the record, so address, table and length must not change while the
  // entry is in the map. The pointer check refuses a record that merely equals the registered one.
  auto it = rnh_entries_.find(entry_key(entry->table_id, entry->addr, len_of(entry)));
  if (it == rnh_entries_.end() || it->second != entry) return false;
  rnh_entries_.erase(it);
  // The resolution is reachable only through the entry, so it has to be freed first.
  clear_resolution(entry);
  main_alloc_.free(entry, sizeof *entry);
  return true;
}

}  // namespace morva::store
