// The library's private per-process block.  Zero at load; lives for the whole process.
#pragma once

#include <morva/layout.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

#define MORVA_NO_HANDLE 0xFFFFFFFFu
#define MORVA_CLIENT_SLOTS 32

// One registered client of this process: its PIB address and the MTS handle its requests use.
// mts_handle is meaningful only while client is nonzero.
struct morva_client_slot {
  morva_link client;
  uint32_t mts_handle;
};

struct morva_lib_priv_t {
  morva_client_slot clients[MORVA_CLIENT_SLOTS];
  pthread_mutex_t clients_lock;  // guards clients; no other library lock is taken while held
  char fac_upper[100];           // upper-cased facility name of the message being logged
  uint32_t shm_size;             // main-segment size last handed to morva_shm_as_setrlimit
  sem_t* sem;                    // the opened start-up semaphore, or null
  char sem_name[16];
};

extern morva_lib_priv_t morva_lib_priv;

// Start-ups of this process that completed.  A reader that keeps a shared-memory address from one
// call to the next keeps this count with it: a start-up against a RIB made anew puts new records
// at the same fixed addresses, and nothing found before it may be taken for current.
extern std::atomic<uint32_t> morva_startups;
