// The owner's calls in one process that is both store and client: a writable mapping that grows in
// place and serves read-only opens, and the errors of misuse.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/shm/shm.h"
#include "shm/shm_fixture.h"

namespace morva::shm_test {
namespace {

// Each test creates a segment, then checks sizes, addresses and return codes through the handles
// it holds. The sizes passed to sm_create and sm_grow leave out the segment header, while the
// header's size and window fields count it, so the expected totals are the request plus the
// header, rounded up to whole pages. The first three tests stay in one process; the last forks a
// reader and uses pipes to fix the order of attach, replacement and read.
uint32_t page() {
  return static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
}

class OwnerTest : public ScratchRuntime {};

TEST_F(OwnerTest, OwnerMappingServesReadOnlyOpensAndGrowsInPlace) {
  morva_shm_handle owner = nullptr;
  ASSERT_EQ(sm_create(MORVA_SHM_MAIN_NAME, 100, &owner), 0u);
  auto* root = static_cast<uint32_t*>(morva_shm_base(owner));
  root[0] = 0xC0FFEEu;

  morva_shm_handle client = nullptr;
  uint32_t ctx = 0;
  ASSERT_EQ(sm_open_dynamic(MORVA_SHM_MAIN_NAME, &client, &ctx, 0, 1, 17), 0u);
  EXPECT_EQ(morva_shm_base(client), morva_shm_base(owner));
  EXPECT_EQ(*static_cast<uint32_t*>(morva_shm_base(client)), 0xC0FFEEu);

  uintptr_t end = 0;
  ASSERT_EQ(sm_get_end(owner, &end), 0u);
  EXPECT_EQ(end, kMainStart + page());
  // Five pages of payload plus the header spill into a sixth page, hence the total of 6 * page()
  // below.
  ASSERT_EQ(sm_grow(owner, 5 * page()), 0u);
  ASSERT_EQ(sm_get_end(owner, &end), 0u);
  EXPECT_EQ(end, kMainStart + 6 * page());
  EXPECT_EQ(morva_shm_header(owner)->size, 6 * page());
  auto* last = reinterpret_cast<uint32_t*>(end - 4);
  *last = 5;  // the new pages are writable
  // The client handle goes through a reopen with its ctx before the range check, which then has to
  // accept the last four bytes of the grown segment.
  EXPECT_EQ(sm_reopen_dynamic(client, ctx), 0u);
  EXPECT_EQ(sm_in_range(client, last, 4), 0u);

  // A grow that asks for less is done already.
  EXPECT_EQ(sm_grow(owner, 10), 0u);
  EXPECT_EQ(morva_shm_header(owner)->size, 6 * page());
  // Only the owner's handle grows or removes.
  EXPECT_EQ(sm_grow(client, 8 * page()), static_cast<uint32_t>(EPERM));
  EXPECT_EQ(sm_remove(client), static_cast<uint32_t>(EPERM));
  EXPECT_EQ(sm_close(client), 0u);
  EXPECT_EQ(sm_remove(owner), 0u);
  uint32_t size = 0;
  EXPECT_TRUE(MORVA_SM_FAILED(sm_get_info(MORVA_SHM_MAIN_NAME, nullptr, &size)));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(OwnerTest, GrowthStopsAtTheWindow) {
  morva_shm_handle owner = nullptr;
  ASSERT_EQ(sm_create(MORVA_SHM_NOTIFY_NAME, 100, &owner), 0u);
  const uint32_t window = morva_shm_header(owner)->window;
  // A payload as large as the window overshoots it by the header.
  EXPECT_EQ(sm_grow(owner, window), static_cast<uint32_t>(ENOSPC));
  // Adding the header to this request would wrap around in 32 bits to a small number, so it must
  // be refused and not taken as already satisfied.
  EXPECT_EQ(sm_grow(owner, 0xFFFFFFFFu), static_cast<uint32_t>(ENOSPC));
  // The largest payload that fits: with the header it fills the window exactly.
  EXPECT_EQ(sm_grow(owner, window - MORVA_SEG_HEADER_SIZE), 0u);
  EXPECT_EQ(morva_shm_header(owner)->size, window);
  EXPECT_EQ(sm_remove(owner), 0u);
  morva_shm_handle again = nullptr;
  EXPECT_EQ(sm_create(MORVA_SHM_NOTIFY_NAME, window, &again), static_cast<uint32_t>(ENOSPC));
}

TEST_F(OwnerTest, CreatingTwiceInOneProcessIsRefused) {
  morva_shm_handle owner = nullptr;
  ASSERT_EQ(sm_create(MORVA_SHM_PIB_NAME, 100, &owner), 0u);
  morva_shm_handle second = nullptr;
  EXPECT_EQ(sm_create(MORVA_SHM_PIB_NAME, 100, &second), static_cast<uint32_t>(EBUSY));
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(sm_remove(owner), 0u);
  EXPECT_EQ(sm_unlink(MORVA_SHM_PIB_NAME), static_cast<uint32_t>(ENOENT));
}

TEST_F(OwnerTest, LeftoverSegmentIsReplacedWhileOldReadersKeepTheirs) {
  // A segment left by an earlier owner, still attached by a reader that outlives the owner.
  {
    OwnerProcess earlier;
    ASSERT_EQ(earlier.create(MORVA_SHM_PIB_NAME, 100).result, 0u);
    ASSERT_EQ(earlier.poke(MORVA_SHM_PIB_NAME, MORVA_SEG_HEADER_SIZE, 1).result, 0u);
  }
  OwnerProcess later;
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  // The reader reports on ready once attached, then blocks on done until the replacement holds 2.
  // Reading 1 after that shows its mapping still belongs to the earlier segment.
  const pid_t reader = fork();
  if (reader == 0) {
    morva_shm_handle h = nullptr;
    char c = sm_open(MORVA_SHM_PIB_NAME, &h, 0, 1, 17) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    // _exit ends the child without running the parent's test teardown or exit handlers.
    _exit(*static_cast<uint32_t*>(morva_shm_base(h)) == 1 ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  ASSERT_EQ(later.create(MORVA_SHM_PIB_NAME, 100).result, 0u);
  ASSERT_EQ(later.poke(MORVA_SHM_PIB_NAME, MORVA_SEG_HEADER_SIZE, 2).result, 0u);
  (void)!write(done[1], &c, 1);
  int status = 0;
  waitpid(reader, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  morva_shm_handle h = nullptr;
  // A fresh open by name finds the replacement, so it reads 2 where the old reader saw 1.
  ASSERT_EQ(sm_open(MORVA_SHM_PIB_NAME, &h, 0, 1, 17), 0u);
  EXPECT_EQ(*static_cast<uint32_t*>(morva_shm_base(h)), 2u);
  EXPECT_EQ(sm_close(h), 0u);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

}  // namespace
}  // namespace morva::shm_test
