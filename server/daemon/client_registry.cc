/*
 * Keeps the registrations in a fixed array of slots scanned from the front, where a null pib marks
 * a slot as free. Lookups return pointers into that array, so a pointer stays good only until its
 * slot is removed and add gives it to another client.
 */
#include "daemon/client_registry.h"

#include <cstring>

namespace morva::server {

Registration* ClientRegistry::by_link(uint32_t link) {
  // Link 0 is what a registration holds before one is assigned, so it matches nothing.
  if (link == 0) return nullptr;
  for (Registration& r : slots_) {
    if (r.pib != nullptr && r.link == link) return &r;
  }
  return nullptr;
}

Registration* ClientRegistry::by_name(const char* name) {
  for (Registration& r : slots_) {
    if (r.pib != nullptr && std::strncmp(r.name, name, sizeof r.name) == 0) return &r;
  }
  return nullptr;
}

uint32_t ClientRegistry::count() const {
  uint32_t n = 0;
  for (const Registration& r : slots_) n += r.pib != nullptr;
  return n;
}

bool registered_by(const Registration& r, pid_t pid, uint32_t epid, uint64_t start) {
  return r.pib != nullptr && r.pid == pid && r.epid == epid && r.start == start;
}

bool ClientRegistry::has_client_of(pid_t pid, uint32_t epid, uint64_t start) const {
  for (const Registration& r : slots_) {
    if (registered_by(r, pid, epid, start)) return true;
  }
  return false;
}

bool ClientRegistry::add(const Registration& registration) {
  for (Registration& r : slots_) {
    // No link or name is compared here; with duplicates, the lookups would return the lower slot.
    if (r.pib == nullptr) {
      r = registration;
      return true;
    }
  }
  return false;
}

void ClientRegistry::remove(Registration* registration) {
  *registration = Registration{};
}

void ClientRegistry::connection_closed(uint32_t connection) {
  // Goes through all slots because several clients may share one connection.
  for (Registration& r : slots_) {
    if (r.pib != nullptr && r.connection == connection) r.connection = MTS_NO_HANDLE;
  }
}

}  // namespace morva::server
