// A VDC number for one test: claimed by creating its start-up semaphore exclusively (closed, as
// a server would leave it), so parallel tests and other processes never share one.
#pragma once

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace morva::test {

inline std::string gate_name(uint32_t vdc) {
  char name[24];  // room for any 32-bit number
  std::snprintf(name, sizeof name, "/morva-api-%03u", vdc);
  return name;
}

// Drawn from [first, first + count): four digits by default, apart from the ranges the library's
// and the store's tests claim; the benchmarks draw from a range of their own.
inline uint32_t claim_vdc(uint32_t first = 1000, uint32_t count = 1000) {
  std::mt19937 rng(std::random_device{}() ^ uint32_t(getpid()));
  for (uint32_t tries = 0; tries < 2 * count; ++tries) {
    uint32_t candidate = first + rng() % count;
    sem_t* sem = sem_open(gate_name(candidate).c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (sem == SEM_FAILED) continue;
    sem_close(sem);
    return candidate;
  }
  return 0;
}

inline bool gate_exists(uint32_t vdc) {
  sem_t* sem = sem_open(gate_name(vdc).c_str(), 0);
  if (sem == SEM_FAILED) return false;
  sem_close(sem);
  return true;
}

inline int gate_value(uint32_t vdc) {
  sem_t* sem = sem_open(gate_name(vdc).c_str(), 0);
  if (sem == SEM_FAILED) return -1;
  int value = -1;
  sem_getvalue(sem, &value);
  sem_close(sem);
  return value;
}

}  // namespace morva::test
