// Where segments live and how large the main window is: the directory follows the runtime base
// onto memory or moves under /dev/shm, a directory someone else could change is refused, a
// segment directory on disk is warned about or refused, and the main window the server chose is
// the one its clients map and its growth stops at.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/shm/segment_settings.h"
#include "platform/shm/shm.h"
#include "platform/sys/settings.h"
#include "platform/testing/platform_test.h"
#include "shm/shm_fixture.h"
#include "store/store.h"
#include "support/morvad_child.h"
#include "support/private_tmpfs.h"

namespace morva::shm_test {
namespace {

namespace pt = platform_test;
namespace fs = std::filesystem;

constexpr uint32_t kMiB = 1u << 20;

// A path that statfs cannot read counts as not in memory, so a missing directory gives false just
// as a disk one does.
bool on_memory(const std::string& path) {
  struct statfs st;
  return statfs(path.c_str(), &st) == 0 && platform::memory_filesystem(uint64_t(st.f_type));
}

// Matches a substring in any captured line, so a test calls pt::clear_log_lines() before the step
// it checks; otherwise a message from an earlier step could satisfy it.
bool logged(const std::string& text) {
  for (const auto& line : pt::log_lines()) {
    if (line.text.find(text) != std::string::npos) return true;
  }
  return false;
}

// A scratch directory on a disk filesystem, for what must not be on one; empty when there is
// none (every candidate in memory).
std::string disk_scratch() {
  // /var/tmp is tried first because /tmp is often a tmpfs. A parent that does not exist also
  // passes the on_memory test, but mkdtemp then fails and the loop moves on. The caller removes
  // the directory it gets.
  for (const char* parent : {"/var/tmp", "/tmp"}) {
    if (!on_memory(parent)) {
      std::string dir = std::string(parent) + "/morva-disk-XXXXXX";
      if (mkdtemp(dir.data()) != nullptr) return dir;
    }
  }
  return {};
}

class SegmentSettings : public ScratchRuntime {
 protected:
  // These settings belong to the process, not to the test, so a policy or window left behind would
  // change the tests that run after it.
  void TearDown() override {
    platform::set_segment_base("");
    platform::set_segment_fs_check(platform::segment_fs_policy::warn);
    platform::set_main_window_size(platform::kMaxMainWindow);
    ScratchRuntime::TearDown();
  }
};

TEST_F(SegmentSettings, SegmentsStayBesideTheSocketOnlyWhenTheRuntimeBaseIsInMemory) {
  test::PrivateTmpfs memory("size=4m");
  if (!memory.ok()) GTEST_SKIP() << memory.why();
  platform::set_runtime_base(memory.dir());
  // A runtime base already in memory is used unchanged: the segments sit beside the socket, with
  // no directory derived under /dev/shm.
  EXPECT_EQ(platform::segment_base(), memory.dir());

  const std::string disk = disk_scratch();
  if (disk.empty()) GTEST_SKIP() << "no disk filesystem to try a runtime base on";
  platform::set_runtime_base(disk);
  // For example, /var/tmp/morva-disk-abc123 becomes /dev/shm/morva.var.tmp.morva-disk-abc123. The
  // whole path goes into the name, so servers with different runtime bases get different
  // directories.
  std::string expected = "/dev/shm/morva";  // the runtime base's path, '/' as '.'
  for (char c : disk) expected += c == '/' ? '.' : c;
  EXPECT_EQ(platform::segment_base(), expected);
  morva_shm_handle main = nullptr;
  ASSERT_EQ(sm_create(MORVA_SHM_MAIN_NAME, 1000, &main), 0u);
  EXPECT_TRUE(fs::exists(platform::segment_base() + "/vdc-" +
                         std::to_string(platform::vdc_number()) + "/shm_rsw_shm_morva"));
  EXPECT_TRUE(on_memory(platform::segment_dir()));
  EXPECT_EQ(sm_remove(main), 0u);
  // The derived directory lies outside the runtime base, so deleting the base would not take it
  // along; removing its last segment has to.
  EXPECT_FALSE(fs::exists(platform::segment_base())) << "the directory outlives its segments";
  fs::remove_all(disk);
}

TEST_F(SegmentSettings, ADirectorySomeoneElseCouldChangeIsRefused) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because no lambda below captures anything. An ASSERT
    // inside one returns from that lambda only, and the loop body still runs on.
    void (*make)(const std::string& dir);
  };
  const Case cases[] = {
      {"a link", [](const std::string& dir) { fs::create_directory_symlink("/tmp", dir); }},
      {"another user's",
       [](const std::string& dir) {
         fs::create_directory(dir);
         // Giving a directory to another user needs the privilege to change owners, so this case
         // depends on the account the test runs under.
         ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
       }},
      {"writable by all",
       [](const std::string& dir) {
         fs::create_directory(dir);
         // The mode is set in a second step because the umask would clear bits from the mode given
         // at creation.
         ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
       }},
      {"writable by all, sticky",
       [](const std::string& dir) {
         fs::create_directory(dir);
         // The sticky bit stops users from deleting or renaming each other's files, but anyone may
         // still create new ones here, so the directory must be refused all the same.
         ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = dir_ + "/segments";
    c.make(base);
    platform::set_segment_base(base);
    pt::clear_log_lines();
    morva_shm_handle main = nullptr;
    errno = 0;
    // The refusal comes back as the result itself, and the handle stays null so that there is
    // nothing to remove.
    EXPECT_EQ(sm_create(MORVA_SHM_MAIN_NAME, 1000, &main), static_cast<uint32_t>(EPERM));
    EXPECT_EQ(main, nullptr);
    EXPECT_TRUE(logged("segment directory refused: " + base)) << c.what;
    uint32_t size = 0;
    // Nor does a client read from it: it is not the user's that owns the runtime directory.
    EXPECT_EQ(sm_get_info(MORVA_SHM_MAIN_NAME, nullptr, &size), static_cast<uint32_t>(EPERM));
    // Every case uses the same path, so it has to be free again for the next one. For the link,
    // remove_all deletes the link itself and leaves its target alone.
    fs::remove_all(base);
  }
  // The same directory made right is used.
  const std::string base = dir_ + "/segments";
  fs::create_directory(base);
  platform::set_segment_base(base);
  morva_shm_handle main = nullptr;
  // This is the control for the cases above: the same path is accepted once its owner and mode are
  // right, so the refusals came from those and not from the location.
  ASSERT_EQ(sm_create(MORVA_SHM_MAIN_NAME, 1000, &main), 0u);
  EXPECT_EQ(sm_remove(main), 0u);
}

TEST_F(SegmentSettings, ASegmentDirectoryOnDiskIsWarnedAboutOrRefused) {
  const std::string disk = disk_scratch();
  if (disk.empty()) GTEST_SKIP() << "no disk filesystem to try";
  // A base set explicitly is used where it is, unlike a runtime base on disk, which moves the
  // segments to /dev/shm. The policy alone decides what happens next.
  platform::set_segment_base(disk);
  {
    pt::clear_log_lines();
    platform::set_segment_fs_check(platform::segment_fs_policy::refuse);
    // Each store lives in its own block, so it is destroyed before the next policy is tried and
    // before the directory is deleted.
    store::Store store;
    errno = 0;
    EXPECT_FALSE(store.create());
    EXPECT_EQ(errno, EMEDIUMTYPE);
    EXPECT_TRUE(logged("is on ")) << "no line says why";
    EXPECT_TRUE(logged("not in memory: refused"));
    // The check must come before anything is created: a refused store leaves no VDC directory on
    // the disk.
    EXPECT_FALSE(fs::exists(disk + "/vdc-" + std::to_string(platform::vdc_number())));
  }
  {
    pt::clear_log_lines();
    platform::set_segment_fs_check(platform::segment_fs_policy::warn);
    store::Store store;
    EXPECT_TRUE(store.create());
    EXPECT_TRUE(logged("the RIB's pages will be written to disk"));
  }
  fs::remove_all(disk);
}

TEST_F(SegmentSettings, SizesAndWindowBoundsAreParsed) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t bytes;
  };
  // A leading zero does not mean octal, so "010" is 10 and not 8. One unit letter may follow the
  // digits, in either case, but "1MB" has a letter too many. The last text is about 1e20, beyond
  // the 64-bit limit of about 1.8e19, and must fail rather than wrap.
  const Case cases[] = {
      {"512M", true, 512ull << 20}, {"1g", true, 1ull << 30},   {"0x20000000", true, 0x20000000},
      {"4096", true, 4096},         {"010", true, 10},          {"", false, 0},
      {"-1", false, 0},             {"12x", false, 0},          {"1MB", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t bytes = 0;
    EXPECT_EQ(platform::parse_size(c.text, &bytes), c.ok);
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
  EXPECT_FALSE(platform::set_main_window_size(platform::kMinMainWindow - 1));
  // The constant is widened first so that adding one cannot wrap in a narrower type and turn into
  // an accepted size.
  EXPECT_FALSE(platform::set_main_window_size(uint64_t{platform::kMaxMainWindow} + 1));
  // One byte above the minimum is accepted but not kept as given, since the stored size must be a
  // multiple of 4096.
  EXPECT_TRUE(platform::set_main_window_size(platform::kMinMainWindow + 1));
  EXPECT_EQ(platform::main_window_size() % 4096, 0u) << "a window is whole pages";
}

// The window the server chose is in the segment: clients follow its growth up to it, and the
// owner's growth stops there.
TEST_F(SegmentSettings, TheMainWindowIsTheServersChoice) {
  // The window must be set before OwnerProcess forks, because the child takes over the settings as
  // they are at that moment.
  ASSERT_TRUE(platform::set_main_window_size(4 * kMiB));
  OwnerProcess owner;
  ASSERT_EQ(owner.create(MORVA_SHM_MAIN_NAME, kMiB).result, 0u);
  // This changes the test process only. If the client used its own setting instead of the one in
  // the segment header, the window check below would fail.
  platform::set_main_window_size(platform::kMaxMainWindow);  // this process's own is larger
  morva_shm_handle client = nullptr;
  uint32_t ctx = 0;
  ASSERT_EQ(sm_open_dynamic(MORVA_SHM_MAIN_NAME, &client, &ctx, 0, 1, 17), 0u);
  EXPECT_EQ(morva_shm_header(client)->window, 4 * kMiB);
  // The segment header takes part of the window, so a payload of the full 4 MiB does not fit. The
  // next line asks for the largest payload that does.
  EXPECT_EQ(owner.grow(MORVA_SHM_MAIN_NAME, 4 * kMiB).result, static_cast<uint32_t>(ENOSPC));
  ASSERT_EQ(owner.grow(MORVA_SHM_MAIN_NAME, 4 * kMiB - MORVA_SEG_HEADER_SIZE).result, 0u);
  // The client's view does not follow the owner's growth by itself; reopening brings it up to the
  // new size.
  EXPECT_EQ(sm_reopen_dynamic(client, ctx), 0u);
  uintptr_t end = 0;
  ASSERT_EQ(sm_get_end(client, &end), 0u);
  // The end is 0x08000000 + 0x400000 = 0x08400000, which is the window's limit exactly, header
  // included.
  EXPECT_EQ(end, kMainStart + 4 * kMiB);
  EXPECT_EQ(sm_close(client), 0u);
}

TEST_F(SegmentSettings, MorvadRefusesAWindowTheAddressLayoutCannotHold) {
  const std::string morvad = test::morvad_path();
  if (morvad.empty()) GTEST_SKIP() << "this build has no morvad";
  // "1M" is well formed but refused for its value, while "lots" is no number at all. Both must end
  // in the same exit status, without the server starting to run.
  for (const char* size : {"1M", "3G", "lots"}) {
    SCOPED_TRACE(size);
    const pid_t pid = test::spawn_program(morvad, {"--vdc", "9998", "--rundir", dir_,
                                                   "--shm-window", size});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(test::wait_exit(pid), 2) << "a usage error";
  }
}

}  // namespace
}  // namespace morva::shm_test
