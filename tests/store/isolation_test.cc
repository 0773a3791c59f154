// The isolated RIB: a VDC and runtime directory of this process's own, the segments at their
// names, and the start-up gate the server opens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/shm/shm.h"
#include "platform/sys/settings.h"
#include "support/rib_fixture.h"

namespace morva::testing {
namespace {

class Isolation : public RibFixture {};

// Opens the semaphore without creating it, so -1 means that it does not exist, which differs from
// 0 for a closed gate. Reading the value takes no post away from a waiting client.
int gate_value(const std::string& name) {
  sem_t* sem = sem_open(name.c_str(), 0);
  if (sem == SEM_FAILED) return -1;
  int value = -1;
  sem_getvalue(sem, &value);
  sem_close(sem);
  return value;
}

TEST_F(Isolation, VdcAndRuntimeDirectoryAreThisProcesssOwn) {
  EXPECT_GE(vdc(), 100u);
  EXPECT_LE(vdc(), 999u);
  EXPECT_EQ(vdc(), platform::vdc_number());
  char expected[16];
  // The range 100 to 999 checked above means that %03u yields exactly three digits.
  std::snprintf(expected, sizeof expected, "/morva-api-%03u", vdc());
  EXPECT_EQ(expected, rib().gate_name());
  EXPECT_EQ(rib().rundir(), platform::runtime_base());
  EXPECT_TRUE(std::filesystem::is_directory(rib().rundir()));
}

TEST_F(Isolation, SegmentsExistUnderTheirNames) {
  for (const char* name : {MORVA_SHM_MAIN_NAME, MORVA_SHM_NOTIFY_NAME, MORVA_SHM_PIB_NAME}) {
    uint32_t unused = 0, size = 0;
    // Only the low 16 bits of the result are compared, so bits set above them do not count as
    // failure.
    EXPECT_EQ(0u, sm_get_info(name, &unused, &size) & 0xFFFFu) << name;
    EXPECT_GT(size, 0u) << name;
  }
  // A zero link ends the list, so no client is registered yet.
  EXPECT_EQ(0u, store().pib_root()->first_pib);
  EXPECT_NE(nullptr, default_table());
}

TEST_F(Isolation, GateStaysClosedUntilPosted) {
  EXPECT_EQ(0, gate_value(rib().gate_name()));
  ASSERT_TRUE(post_gate());
  EXPECT_EQ(1, gate_value(rib().gate_name()));
}

TEST_F(Isolation, CloseRemovesTheSegmentsAndClosesTheGate) {
  ASSERT_TRUE(post_gate());
  rib().close();
  uint32_t unused = 0, size = 0;
  EXPECT_NE(0u, sm_get_info(MORVA_SHM_MAIN_NAME, &unused, &size) & 0xFFFFu);
  // The gate reads 0 and not -1: closing takes back the post but leaves the semaphore in place.
  EXPECT_EQ(0, gate_value(rib().gate_name()));
  // Reopening must build new segments, since the old ones were removed.
  ASSERT_TRUE(rib().open()) << "a RIB can be opened again in the same process";
  EXPECT_NE(nullptr, default_table());
  EXPECT_EQ(nullptr, store().find_client("left-over"));
}

}  // namespace
}  // namespace morva::testing
