// A scratch runtime directory per test, and an owner process that creates and writes segments on
// command, so that the test process attaches them exactly as a client does.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/shm/shm.h"

namespace morva::shm_test {

// Windows of the segments, as the manager places them.
constexpr uintptr_t kMainStart = 0x08000000u;
constexpr uintptr_t kPibStart = 0x61000000u;

// A child process that owns segments and does what the test process asks of it.
class OwnerProcess {
 public:
  OwnerProcess();
  ~OwnerProcess();
  OwnerProcess(const OwnerProcess&) = delete;
  OwnerProcess& operator=(const OwnerProcess&) = delete;

  struct Result {
    uint32_t result;
    int error;
  };
  Result create(const char* name, uint32_t size);
  Result grow(const char* name, uint32_t size);
  // Writes `value` at byte `offset` of the segment's window (the header is at offset 0).
  Result poke(const char* name, uint32_t offset, uint32_t value);
  Result remove(const char* name);
  void quit();

 private:
  Result ask(int op, const char* name, uint32_t a, uint32_t b);
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

// Gives each test its own runtime directory and VDC, and removes the segment files it leaves.
class ScratchRuntime : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir_;
};

// Runs `body` in a forked child with SIGSEGV and SIGBUS caught; the child exits 42 when the fault
// hit `expected_address`, 43 for a fault elsewhere, 0 when `body` returned.
int run_expecting_fault(void (*body)(void*), void* arg, const void* expected_address);

}  // namespace morva::shm_test
