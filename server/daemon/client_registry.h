// The server's own record of who registered each client: the PIB it created, and the process
// (pid and endpoint id, as the socket's credentials proved them) and connection it came from.
// The PIB segment tells clients about themselves; this record is what the server trusts.
#pragma once

#include <morva/layout.h>
#include <sys/types.h>

#include <cstdint>

#include "platform/transport/mts.h"

namespace morva::server {

inline constexpr uint32_t kMaxClients = 32;

struct Registration;
// True when the registration was made by that very process.
bool registered_by(const Registration& r, pid_t pid, uint32_t epid, uint64_t start);

struct Registration {
  morva_pib* pib = nullptr;  // null: slot free
  uint32_t link = 0;         // the PIB's address as clients name it
  pid_t pid = 0;
  uint32_t epid = 0;
  // The registering process's start time (clock ticks since boot; 0 when unknown), so that a
  // later process given the same pid is not taken for it.
  uint64_t start = 0;
  // Where the client's requests last came from (at first the registering connection);
  // MTS_NO_HANDLE once that connection has closed.
  uint32_t connection = MTS_NO_HANDLE;
  // When the server found the registering process gone (milliseconds of the monotonic clock);
  // 0 while it lives.  Its clients are removed once its restart time has passed since.
  uint64_t gone_at_ms = 0;
  char name[MORVA_NAME_LEN] = {};
};

class ClientRegistry {
 public:
  Registration* by_link(uint32_t link);
  Registration* by_name(const char* name);
  uint32_t count() const;
  // True when the process (pid, endpoint id and start time) has at least one client registered.
  bool has_client_of(pid_t pid, uint32_t epid, uint64_t start) const;
  // Records a new registration; false when all slots are taken.
  bool add(const Registration& registration);
  void remove(Registration* registration);
  // The connection is gone; its clients stay registered until deregistered or taken over.
  void connection_closed(uint32_t connection);
  const Registration* begin() const { return slots_; }
  const Registration* end() const { return slots_ + kMaxClients; }

 private:
  Registration slots_[kMaxClients];
};

}  // namespace morva::server
