// The process's table of registered clients: PIB address -> MTS handle.  Every access holds
// morva_lib_priv.clients_lock; nothing else is locked while it is held.
#pragma once

#include <cstdint>

#include "core/lib_priv.h"

// The handle registered for `client`, or MORVA_NO_HANDLE (also for client 0).
uint32_t morva_client_handle(morva_link client);

// Stores the pair in the lowest free slot: 0, or ENOSPC when all slots are taken.  Does not look
// for an earlier slot of the same client.
int morva_client_add(morva_link client, uint32_t mts_handle);

// Frees the lowest slot holding `client` and returns its handle, or MORVA_NO_HANDLE when none
// does.  The slot's handle field becomes MORVA_NO_HANDLE.
uint32_t morva_client_remove(morva_link client);

// The same with clients_lock already held by the caller, who needs to act on the handle before
// another thread can reuse the slot; *found tells whether a slot held the client.
uint32_t morva_client_remove_locked(morva_link client, bool* found);

void morva_client_table_lock();
void morva_client_table_unlock();
