// Segments on a tmpfs mounted with huge=always: the blocks reserved for the main segment are huge
// pages, and a client's read-only mapping of it is made of them too (the main window starts on a
// huge-page boundary and growth extends one mapping), which is what the route tree's lookups gain
// from.  A hugetlbfs directory is refused with that advice.  Each test mounts in a private mount
// namespace.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/shm/segment_settings.h"
#include "platform/shm/shm.h"
#include "platform/testing/platform_test.h"
#include "shm/shm_fixture.h"
#include "store/store.h"
#include "support/private_tmpfs.h"

namespace morva::shm_test {
namespace {

constexpr uint32_t kMiB = 1u << 20;

// Kilobytes of the mapping that starts at `start` that are mapped as whole huge pages.
uint64_t huge_mapped_kib(uintptr_t start) {
  std::ifstream smaps("/proc/self/smaps");
  bool in_mapping = false;
  uint64_t kib = 0;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(' ') != 16) {
      in_mapping = from == start;
      continue;
    }
    if (!in_mapping) continue;
    std::istringstream fields(line);
    std::string key;
    uint64_t value = 0;
    fields >> key >> value;
    if (key == "ShmemPmdMapped:" || key == "FilePmdMapped:") kib += value;
  }
  return kib;
}

class HugePages : public ScratchRuntime {};

TEST_F(HugePages, SegmentsOnAHugePageTmpfsAreMappedInHugePages) {
  test::PrivateTmpfs fs("size=32m,huge=always");
  if (!fs.ok()) GTEST_SKIP() << fs.why();
  platform::set_segment_base(fs.dir());
  {
    OwnerProcess owner;
    ASSERT_EQ(owner.create(MORVA_SHM_MAIN_NAME, kMiB).result, 0u);
    ASSERT_EQ(owner.grow(MORVA_SHM_MAIN_NAME, 8 * kMiB).result, 0u);
    morva_shm_handle client = nullptr;
    uint32_t ctx = 0;
    ASSERT_EQ(sm_open_dynamic(MORVA_SHM_MAIN_NAME, &client, &ctx, 0, 1, 17), 0u);
    uintptr_t end = 0;
    ASSERT_EQ(sm_get_end(client, &end), 0u);
    volatile unsigned char sum = 0;
    for (auto* p = static_cast<const unsigned char*>(morva_shm_base(client));
         p < reinterpret_cast<const unsigned char*>(end); p += 4096) {
      sum = static_cast<unsigned char>(sum + *p);
    }
    EXPECT_GE(huge_mapped_kib(kMainStart), 6u * 1024)
        << "the segment's pages are not huge pages (is transparent huge page support built?)";
    EXPECT_EQ(sm_close(client), 0u);
    EXPECT_EQ(owner.remove(MORVA_SHM_MAIN_NAME).result, 0u);
  }
  platform::set_segment_base("");
}

// hugetlbfs files take only whole huge pages: the server says so and what to use instead, rather
// than failing to size its first segment.
TEST_F(HugePages, AHugetlbfsDirectoryIsRefusedWithTheWayToHugePages) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
    GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
  }
  const std::string dir = dir_ + "/huge";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  if (mount("morva-test", dir.c_str(), "hugetlbfs", 0, "mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount hugetlbfs: " << std::strerror(errno);
  }
  platform::set_segment_base(dir);
  platform_test::clear_log_lines();
  {
    store::Store store;
    errno = 0;
    EXPECT_FALSE(store.create());
    EXPECT_EQ(errno, EMEDIUMTYPE);
  }
  bool told = false;
  for (const auto& line : platform_test::log_lines()) {
    told = told || line.text.find("mount a tmpfs with huge=always") != std::string::npos;
  }
  EXPECT_TRUE(told);
  platform::set_segment_base("");
  umount2(dir.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace morva::shm_test
