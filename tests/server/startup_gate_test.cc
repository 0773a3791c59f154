// The server's side of the start-up gate: opened closed, posted once, closed and removed again.

#include "daemon/startup_gate.h"

#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/stat.h>

#include "platform/testing/platform_test.h"
#include "server/claimed_vdc_fixture.h"
#include "support/vdc_claim.h"

namespace morva::server {
namespace {

using StartupGateTest = ClaimedVdcTest;

// Takes the gate, a named semaphore, through open, post, close_gate and remove, and reads its
// value from outside after the steps. The fixture provides a claimed VDC whose semaphore already
// exists, so tests of creation unlink it first. An opened gate must stand at 0 whatever was there
// before.
TEST_F(StartupGateTest, NameHasAtLeastThreeDigits) {
  EXPECT_EQ(StartupGate::name_for(7), "/morva-api-007");
  EXPECT_EQ(StartupGate::name_for(1234), "/morva-api-1234");
}

TEST_F(StartupGateTest, PostOpensTheGateOnceAndShutDownRemovesIt) {
  StartupGate gate;
  ASSERT_TRUE(gate.open(vdc_));
  EXPECT_EQ(morva::test::gate_value(vdc_), 0);
  ASSERT_TRUE(gate.post());
  EXPECT_EQ(morva::test::gate_value(vdc_), 1);
  // The returned 1 is the post that closing took back.
  EXPECT_EQ(gate.close_gate(), 1);
  EXPECT_EQ(morva::test::gate_value(vdc_), 0);
  gate.remove();
  EXPECT_FALSE(morva::test::gate_exists(vdc_));
}

TEST_F(StartupGateTest, AMissingGateIsCreatedClosed) {
  sem_unlink(morva::test::gate_name(vdc_).c_str());
  StartupGate gate;
  ASSERT_TRUE(gate.open(vdc_));
  EXPECT_EQ(morva::test::gate_value(vdc_), 0);
}

TEST_F(StartupGateTest, ACreatedGateIsOpenToOwnerAndGroupOnly) {
  sem_unlink(morva::test::gate_name(vdc_).c_str());
  StartupGate gate;
  const mode_t saved = umask(0);  // the mode as asked, not as this shell's umask trims it
  const bool opened = gate.open(vdc_);
  umask(saved);
  ASSERT_TRUE(opened);
  struct stat st;
  // On Linux the C library keeps the semaphore "/x" as the file /dev/shm/sem.x, so the leading
  // slash is cut off.
  const std::string path = "/dev/shm/sem." + morva::test::gate_name(vdc_).substr(1);
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0660u) << "no other local user may post or clear the gate";
}

TEST_F(StartupGateTest, AGateLeftOpenByADeadServerIsClosedFirst) {
  sem_t* left = sem_open(morva::test::gate_name(vdc_).c_str(), 0);
  ASSERT_NE(left, SEM_FAILED);
  // Two posts leave the value at 2, the number the log line must report.
  sem_post(left);
  sem_post(left);
  sem_close(left);
  StartupGate gate;
  ASSERT_TRUE(gate.open(vdc_));
  EXPECT_EQ(morva::test::gate_value(vdc_), 0);
  auto lines = platform_test::log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find("Cleared the API semaphore from 2"), std::string::npos)
      << lines[0].text;
}

// Without open the object holds no gate, so the existing semaphore survives remove and post
// reports failure.
TEST_F(StartupGateTest, RemoveWithoutOpenDoesNothing) {
  StartupGate gate;
  gate.remove();
  EXPECT_TRUE(morva::test::gate_exists(vdc_));
  EXPECT_FALSE(gate.post());
}

}  // namespace
}  // namespace morva::server
