// The client handle table.  Small and linear on purpose: at most 32 slots, scanned in order so
// that duplicate entries of one client resolve to the lowest slot.
#include "client/client_table.h"

#include <pthread.h>

#include <cerrno>

namespace {

morva_client_slot* morva_find_slot(morva_link client) {
  if (client == 0) return nullptr;  // free slots hold 0; they are not clients
  for (auto& slot : morva_lib_priv.clients) {
    if (slot.client == client) return &slot;
  }
  return nullptr;
}

}  // namespace

void morva_client_table_lock() {
  pthread_mutex_lock(&morva_lib_priv.clients_lock);
}

void morva_client_table_unlock() {
  pthread_mutex_unlock(&morva_lib_priv.clients_lock);
}

uint32_t morva_client_handle(morva_link client) {
  morva_client_table_lock();
  const morva_client_slot* slot = morva_find_slot(client);
  const uint32_t handle = slot ? slot->mts_handle : MORVA_NO_HANDLE;
  morva_client_table_unlock();
  return handle;
}

int morva_client_add(morva_link client, uint32_t mts_handle) {
  morva_client_table_lock();
  for (auto& slot : morva_lib_priv.clients) {
    if (slot.client == 0) {
      slot.client = client;
      slot.mts_handle = mts_handle;
      morva_client_table_unlock();
      return 0;
    }
  }
  morva_client_table_unlock();
  return ENOSPC;
}

uint32_t morva_client_remove_locked(morva_link client, bool* found) {
  morva_client_slot* slot = morva_find_slot(client);
  *found = slot != nullptr;
  if (!slot) return MORVA_NO_HANDLE;
  const uint32_t handle = slot->mts_handle;
  slot->client = 0;
  slot->mts_handle = MORVA_NO_HANDLE;
  return handle;
}

uint32_t morva_client_remove(morva_link client) {
  bool found = false;
  morva_client_table_lock();
  const uint32_t handle = morva_client_remove_locked(client, &found);
  morva_client_table_unlock();
  return handle;
}
