// Segments that run out of room: growth reserves the file's blocks before the segment is
// extended, so a full filesystem refuses the growth (and the change that needed it) instead of
// killing the writer with SIGBUS on its first store into an unbacked page; a full main window
// refuses it the same way.  A test that fills a filesystem mounts a small tmpfs of its own in a
// private mount namespace.
#include <gtest/gtest.h>
#include <morva/morva.h>
#include <morva/records.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/shm/segment_settings.h"
#include "platform/shm/shm.h"
#include "platform/testing/platform_test.h"
#include "shm/shm_fixture.h"
#include "support/morvad_suite.h"
#include "support/numbered_routes.h"
#include "support/private_tmpfs.h"

namespace morva::shm_test {
namespace {

namespace pt = platform_test;

constexpr uint32_t kMiB = 1u << 20;

class FullFilesystem : public ScratchRuntime {
 protected:
  void SetUp() override {
    ScratchRuntime::SetUp();
    if (!fs_.ok()) GTEST_SKIP() << fs_.why();
    platform::set_segment_base(fs_.dir());
  }
  void TearDown() override {
    platform::set_segment_base("");
    ScratchRuntime::TearDown();
  }
  test::PrivateTmpfs fs_{"size=2m"};
};

struct Span {
  unsigned char* begin;
  unsigned char* end;
};

void write_every_page(void* arg) {
  const auto* span = static_cast<const Span*>(arg);
  for (unsigned char* p = span->begin; p < span->end; p += 4096) *p = 1;
}

// 0 when every byte from the base to the mapping's end takes a store; 42/43 on a fault.
int store_into_mapping(morva_shm_handle handle) {
  uintptr_t end = 0;
  if (MORVA_SM_FAILED(sm_get_end(handle, &end))) return -1;
  Span span{static_cast<unsigned char*>(morva_shm_base(handle)),
            reinterpret_cast<unsigned char*>(end)};
  return run_expecting_fault(&write_every_page, &span, nullptr);
}

TEST_F(FullFilesystem, GrowthBeyondTheRoomIsRefusedOnceLoggedAndTheSegmentStaysWhole) {
  morva_shm_handle main = nullptr;
  ASSERT_EQ(sm_create(MORVA_SHM_MAIN_NAME, kMiB, &main), 0u);
  const uint32_t size = morva_shm_header(main)->size;
  pt::clear_log_lines();

  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(sm_grow(main, 4 * kMiB), static_cast<uint32_t>(ENOSPC));
  }
  EXPECT_EQ(morva_shm_header(main)->size, size);
  uintptr_t end = 0;
  ASSERT_EQ(sm_get_end(main, &end), 0u);
  EXPECT_EQ(end, kMainStart + size);
  struct stat st;
  ASSERT_EQ(stat((platform::segment_dir() + "/shm_rsw_shm_morva").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(size)) << "a refused growth changes the file";
  const auto lines = pt::log_lines();
  ASSERT_EQ(lines.size(), 1u) << "one line for the first refusal, none for its repeats";
  EXPECT_NE(lines[0].text.find("\"/rsw/shm/morva\" cannot grow"), std::string::npos)
      << lines[0].text;
  EXPECT_EQ(store_into_mapping(main), 0) << "a page of the segment has no block behind it";

  // What still fits is granted, backed, and ends the refusal.
  ASSERT_EQ(sm_grow(main, size + 64 * 1024), 0u);
  EXPECT_EQ(store_into_mapping(main), 0);
  EXPECT_EQ(sm_grow(main, 4 * kMiB), static_cast<uint32_t>(ENOSPC));
  EXPECT_EQ(pt::log_lines().size(), 2u) << "a refusal after a growth is news again";
  EXPECT_EQ(sm_remove(main), 0u);
}

TEST_F(FullFilesystem, ASegmentLargerThanTheRoomIsNotCreated) {
  morva_shm_handle pib = nullptr;
  EXPECT_EQ(sm_create(MORVA_SHM_PIB_NAME, 3 * kMiB, &pib), static_cast<uint32_t>(ENOSPC));
  EXPECT_EQ(pib, nullptr);
  std::error_code ignored;
  EXPECT_TRUE(std::filesystem::is_empty(platform::segment_dir(), ignored))
      << "a refused creation leaves its file behind";
  // The room it asked for is given back: a segment that fits is created after it.
  ASSERT_EQ(sm_create(MORVA_SHM_PIB_NAME, kMiB, &pib), 0u);
  EXPECT_EQ(store_into_mapping(pib), 0);
  EXPECT_EQ(sm_remove(pib), 0u);
}

// --- A real morvad whose segments fill their filesystem -------------------------------------

constexpr uint32_t kTable = 0x80000001u;
constexpr uint32_t kBatch = 10000;
constexpr uint32_t kBatches = 8;  // far more than 8 MiB holds

std::vector<morva_route_add_rec> routes(uint32_t first, uint32_t count) {
  return test::numbered_routes(kTable, first, count);
}

bool has_route(uint32_t i) {
  uint8_t p[16];
  test::numbered_prefix(i, p);
  morva_acquire_rdlock();
  const bool found = morva_get_route(kTable, p, test::kNumberedLength) != nullptr;
  morva_release_rdlock();
  return found;
}

// False once the process has ended (a zombie until it is waited for).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  return bool(stat >> pid_field >> name >> state) && state != "Z";
}

// Out of room either way: the segment directory's filesystem is full, or the main window is.
struct RoomCase {
  const char* name;
  const char* tmpfs;  // mount options of a private tmpfs for the segments; null: none
  std::vector<std::string> options;
};

class MorvadOutOfRoom : public ::testing::TestWithParam<RoomCase> {
 protected:
  void SetUp() override {
    // The library keeps its first lock handle and gate name for the life of the process, so a
    // second server in one program is not seen whole; ctest runs each case on its own.
    if (servers_started_ > 0) GTEST_SKIP() << "one server a process: run the cases one by one";
    const RoomCase& c = GetParam();
    if (c.tmpfs != nullptr) {
      fs_ = std::make_unique<test::PrivateTmpfs>(c.tmpfs);
      if (!fs_->ok()) GTEST_SKIP() << fs_->why();
    }
    ASSERT_NO_FATAL_FAILURE(suite_.prepare("/tmp/morva-fullfs-XXXXXX"));
    std::vector<std::string> options = c.options;
    if (fs_) {
      platform::set_segment_base(fs_->dir());
      options.insert(options.end(), {"--shm-dir", fs_->dir()});
    }
    started_ = true;
    ++servers_started_;
    ASSERT_NO_FATAL_FAILURE(suite_.start(options));
  }
  void TearDown() override {
    if (!started_) return;
    suite_.finish();  // SIGTERM: a clean exit says the server lived through it
    // Start-up keeps the notify segment attached past close; later tests of this program map
    // that window themselves.
    if (morva_clt.shm_notify != nullptr) sm_close(morva_clt.shm_notify);
    morva_clt.shm_notify = nullptr;
    platform::set_segment_base("");
  }
  std::unique_ptr<test::PrivateTmpfs> fs_;
  test::MorvadSuite suite_;
  bool started_ = false;
  static inline int servers_started_ = 0;
};

INSTANTIATE_TEST_SUITE_P(, MorvadOutOfRoom,
                         ::testing::Values(RoomCase{"FilesystemFull", "size=8m", {}},
                                           RoomCase{"WindowFull", nullptr, {"--shm-window", "6M"}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_P(MorvadOutOfRoom, RoutesBeyondTheRoomAreRefusedAndTheRestIsServed) {
  const uint32_t handle = test::open_rib_handle();
  ASSERT_NE(handle, MTS_NO_HANDLE);
  morva_reg_info info{};
  info.name = "fill";
  info.mts_handle = handle;
  info.client_type = 4;
  morva_pib* client = morva_register(&info);
  ASSERT_NE(client, nullptr);

  for (uint32_t b = 0; b < kBatches; ++b) {
    ASSERT_EQ(morva_add_route_buf(client, routes(b * kBatch, kBatch).data(), kBatch, 0), 1)
        << "batch " << b << ": the server is gone";
  }
  morva_clt_set_converged(kTable, client);
  // Checked first: readers of a server that died holding its write lock would wait for it.
  ASSERT_TRUE(test::eventually([&] {
    return !alive(suite_.server_pid()) || morva_clt_is_converged(kTable, "fill") == 1;
  }, 20));
  ASSERT_TRUE(alive(suite_.server_pid())) << "morvad died running out of room";
  const uint32_t kept = morva_get_route_number(kTable);
  EXPECT_GT(kept, kBatch) << "the room should hold more than one batch";
  EXPECT_LT(kept, kBatch * kBatches) << "the room cannot hold every route";

  // What it kept is readable; what it refused is not half there.
  EXPECT_TRUE(has_route(0));
  EXPECT_TRUE(has_route(kept / 2));
  EXPECT_FALSE(has_route(kBatch * kBatches - 1));

  // It still serves: a new client registers, and room freed by deletions takes new routes.
  morva_reg_info second{};
  second.name = "after";
  second.mts_handle = handle;
  second.client_type = 4;
  morva_pib* after = morva_register(&second);
  ASSERT_NE(after, nullptr);
  const auto gone = test::numbered_deletions(kTable, 0, 5000);
  ASSERT_EQ(morva_delete_route_buf(client, gone.data(), uint32_t(gone.size()), 0), 1);
  ASSERT_TRUE(test::eventually([] { return !has_route(4999); }));
  const auto again = routes(0, 500);
  ASSERT_EQ(morva_add_route_buf(client, again.data(), uint32_t(again.size()), 0), 1);
  EXPECT_TRUE(test::eventually([] { return has_route(499); }))
      << "room freed by deletions is not used again";
  EXPECT_FALSE(has_route(4999));
}

}  // namespace
}  // namespace morva::shm_test
