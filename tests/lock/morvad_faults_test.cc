// The reader lock against a real morvad: the server killed while it writes, a server restarted
// under clients that start up again and under ones that do not, a stopped reader, and start-ups
// against a server that is gone or was never there.  Each case has a VDC and runtime directory
// of its own and starts its servers itself.
#include <gtest/gtest.h>
#include <morva/morva.h>
#include <morva/records.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/lib_priv.h"
#include "platform/lock/rwlock.h"
#include "platform/shm/shm.h"
#include "platform/sys/settings.h"
#include "platform/testing/platform_test.h"
#include "platform/transport/mts.h"
#include "support/forked_child.h"
#include "support/morvad_child.h"
#include "support/morvad_suite.h"
#include "support/runtime_sandbox.h"
#include "support/vdc_claim.h"

namespace morva::test {
namespace {

namespace pt = morva::platform_test;
using Clock = std::chrono::steady_clock;
constexpr uint32_t kTable = 0x80000001u;

long ms_since(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

bool log_has(const std::string& text) {
  for (const auto& line : pt::log_lines()) {
    if (line.text.find(text) != std::string::npos) return true;
  }
  return false;
}

morva_pib* register_client(const char* name) {
  morva_reg_info r{};
  r.name = name;
  r.mts_handle = open_rib_handle();
  r.client_type = 4;
  morva_pib* out = nullptr;
  return morva_register_vector(1, &r, &out) == 1 ? out : nullptr;
}

// 2001:db8:<hi>:<lo>::/64 via fe80::1.
morva_route_add_rec route(uint32_t i) {
  uint8_t p[16] = {0x20, 0x01, 0x0d, 0xb8, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8),
                   uint8_t(i)};
  uint8_t g[16] = {0xfe, 0x80};
  g[15] = 1;
  morva_route_add_rec r;
  morva_route_add_direct(&r, kTable, p, 64, g, 3, 1, i);
  return r;
}

// Whether the route of `i` is in the RIB; read without taking the lock when `locked` is false
// (the caller holds it).
bool has_route(uint32_t i, bool take_lock = true) {
  const morva_route_add_rec r = route(i);
  if (take_lock) morva_acquire_rdlock();
  const bool found = morva_get_route(kTable, r.prefix, 64) != nullptr;
  if (take_lock) morva_release_rdlock();
  return found;
}

// A client process: registers, says 'g', then sends route i for every 'a' it hears (and says
// 's'), or batches for ever on 'l'.
class Sender {
 public:
  explicit Sender(const char* name)
      : child_([name](int in, int out) {
          morva_pib* pib = register_client(name);
          if (pib == nullptr) return 1;
          say(out, 'g');
          std::vector<morva_route_add_rec> batch(7000);
          for (uint32_t next = 1;; ++next) {
            const char c = hear(in, 20000);
            if (c == 'a') {
              const morva_route_add_rec r = route(next);
              if (morva_add_route_buf(pib, &r, 1, 0) != 1) return 2;
              say(out, 's');
            } else if (c == 'l') {
              for (uint32_t round = 0; round < 100000; ++round) {
                for (uint32_t k = 0; k < batch.size(); ++k) batch[k] = route(0x10000 + k);
                if (morva_add_route_buf(pib, batch.data(), uint32_t(batch.size()), 0) != 1) break;
              }
              return 0;
            } else {
              return 0;
            }
          }
        }) {}
  bool ready() { return child_.hear_within(10000) == 'g'; }
  // Sends the next route (1, 2, ...) and waits until it is on its way.
  bool send() {
    child_.tell('a');
    return child_.hear_within(5000) == 's';
  }
  void load_for_ever() { child_.tell('l'); }
  void stop() { child_.kill_now(); }

 private:
  ForkedChild child_;
};

class LockAgainstMorvad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (morvad_path().empty()) GTEST_SKIP() << "this build has no morvad";
    pt::set_system_log(false);
    pt::reset();
    vdc_ = claim_vdc();
    ASSERT_NE(vdc_, 0u);
    char dir[] = "/tmp/morva-lockfault-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    base_ = dir;
    platform::set_vdc_number(vdc_);
    platform::set_runtime_base(base_);
    // The gate's name is built once per process; each case has a VDC of its own.
    if (morva_lib_priv.sem != nullptr) sem_close(morva_lib_priv.sem);
    morva_lib_priv.sem = nullptr;
    setenv("MORVA_INIT_TIMEOUT_MS", "500", 1);
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : pt::log_lines()) std::fprintf(stderr, "log: %s\n", line.text.c_str());
    }
    morva_api_close();
    for (MorvadChild* s : {&first_, &second_}) {
      if (s->running()) s->stop(SIGKILL);
    }
    unsetenv("MORVA_INIT_TIMEOUT_MS");
    unsetenv("MORVA_LOCK_STALL_MS");
    // Killed servers leave their segments, which may live outside the base (under /dev/shm).
    morva::test::remove_derived_segment_base();
    std::error_code ignored;
    if (!base_.empty()) std::filesystem::remove_all(base_, ignored);
    if (vdc_ != 0) sem_unlink(gate_name(vdc_).c_str());
  }

  // A server killed leaves its gate open; the next one must be waited for, not its predecessor.
  void close_gate() {
    sem_t* gate = sem_open(gate_name(vdc_).c_str(), 0);
    if (gate == SEM_FAILED) return;
    while (sem_trywait(gate) == 0) {
    }
    sem_close(gate);
  }

  void start(MorvadChild& server) {
    close_gate();
    ASSERT_TRUE(server.start(vdc_, base_)) << "morvad did not start";
  }

  // The lock segment as this process maps it, read-only, to watch the writer word.
  uint32_t writer_word() {
    if (view_ == nullptr && MORVA_SM_FAILED(sm_open(MORVA_LOCK_SEGMENT_NAME, &view_, 0, 1, 17))) {
      view_ = nullptr;
      return 0;
    }
    auto* block = static_cast<const morva_lock_block*>(morva_shm_base(view_));
    return __atomic_load_n(&block->writer, __ATOMIC_SEQ_CST);
  }
  void close_view() {
    if (view_ != nullptr) sm_close(view_);
    view_ = nullptr;
  }

  // morva_api_init in a child process with a clean library state; its answer and how long.
  struct StartUp {
    int result;
    long ms;
    bool logged;
  };
  StartUp start_up_elsewhere(const std::string& expected_text) {
    ForkedChild child([expected_text](int, int out) {
      morva_api_close();
      pt::clear_log_lines();
      const Clock::time_point start = Clock::now();
      const int result = morva_api_init();
      const long ms = ms_since(start);
      const char code = static_cast<char>('0' + result);
      say(out, code);
      say(out, static_cast<char>(ms / 100 < 100 ? 'A' + ms / 100 : 'z'));
      say(out, log_has(expected_text) ? 'L' : 'n');
      return 0;
    });
    const char result = child.hear_within(15000);
    const char tenths = child.hear_within(1000);
    const char logged = child.hear_within(1000);
    return {result - '0', (tenths - 'A') * 100L, logged == 'L'};
  }

  uint32_t vdc_ = 0;
  std::string base_;
  MorvadChild first_;
  MorvadChild second_;
  morva_shm_handle view_ = nullptr;
};

TEST_F(LockAgainstMorvad, StartUpWithNoServerGivesUpWithinItsTime) {
  const StartUp s = start_up_elsewhere("not reachable: its start-up gate stayed shut for 500 ms");
  EXPECT_EQ(s.result, 0);
  EXPECT_LT(s.ms, 1500);
  EXPECT_TRUE(s.logged);
}

TEST_F(LockAgainstMorvad, ServerKilledWhileWritingLeavesNoReaderOrStartUpHanging) {
  HangGuard guard(60);
  ASSERT_NO_FATAL_FAILURE(start(first_));
  ASSERT_EQ(morva_api_init(), 1);
  Sender loader("fault-loader");
  ASSERT_TRUE(loader.ready());
  loader.load_for_ever();

  // Killed at a moment it holds the write lock.
  const uint32_t server = static_cast<uint32_t>(first_.pid());
  bool held_at_death = false;
  for (const Clock::time_point begun = Clock::now(); ms_since(begun) < 10000;) {
    if (writer_word() == server) {
      kill(first_.pid(), SIGKILL);
      held_at_death = true;
      break;
    }
  }
  ASSERT_TRUE(held_at_death) << "the server never took the write lock under load";
  EXPECT_EQ(first_.stop(SIGKILL), 128 + SIGKILL);
  loader.stop();
  EXPECT_EQ(writer_word(), server) << "the dead server still names itself the writer";

  // A reader of this process is refused within the poll interval, and told why.
  pt::clear_log_lines();
  const Clock::time_point asked = Clock::now();
  std::atomic<int> got{-1};
  std::atomic<int> error{0};
  std::thread reader([&] {
    errno = 0;
    got = morva_acquire_rdlock();
    error = errno;
  });
  reader.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(error.load(), EOWNERDEAD);
  RecordProperty("reader_refused_ms", static_cast<int>(ms_since(asked)));
  EXPECT_LT(ms_since(asked), 500);
  EXPECT_TRUE(log_has("Reader lock refused: the RIB server died while writing"));

  // A fresh start-up fails at once: the segments' server has ended.
  const StartUp s = start_up_elsewhere("has ended");
  RecordProperty("start_up_gave_up_ms", static_cast<int>(s.ms));
  EXPECT_EQ(s.result, 0);
  EXPECT_LT(s.ms, 1500);
  EXPECT_TRUE(s.logged);

  // A new server; starting up again gets its RIB and its lock.
  close_view();
  ASSERT_NO_FATAL_FAILURE(start(second_));
  morva_api_close();
  ASSERT_EQ(morva_api_init(), 1);
  uint32_t owner = 0;
  EXPECT_EQ(tsp_lock_owner_alive(morva_clt.lock, &owner), 1);
  EXPECT_EQ(owner, static_cast<uint32_t>(second_.pid()));
  EXPECT_EQ(morva_acquire_rdlock(), 1);
  EXPECT_EQ(morva_release_rdlock(), 1);
}

TEST_F(LockAgainstMorvad, RestartIsToldToOldClientsAndReinitialisedOnesGetTheNewLock) {
  HangGuard guard(60);
  setenv("MORVA_LOCK_STALL_MS", "20000", 1);  // the server waits for this test's holds
  ASSERT_NO_FATAL_FAILURE(start(first_));
  ASSERT_EQ(morva_api_init(), 1);
  EXPECT_EQ(first_.stop(SIGTERM), 0);
  ASSERT_NO_FATAL_FAILURE(start(second_));

  // Not started up again: the old lock is retired, the old RIB stays readable and unchanged.
  pt::clear_log_lines();
  errno = 0;
  EXPECT_EQ(morva_acquire_rdlock(), 0);
  EXPECT_EQ(errno, ESTALE);
  EXPECT_TRUE(log_has("Reader lock refused: the RIB server stopped or was restarted"));
  EXPECT_NE(morva_get_tib_by_tid(kTable), nullptr) << "the old RIB went away under its reader";

  // Started up again: the new server's writes wait for this process's hold.
  morva_api_close();
  ASSERT_EQ(morva_api_init(), 1);
  Sender sender("restart-sender");
  ASSERT_TRUE(sender.ready());
  ASSERT_EQ(morva_acquire_rdlock(), 1);
  ASSERT_TRUE(sender.send());
  usleep(300000);
  EXPECT_FALSE(has_route(1, false)) << "the new server wrote while this process held its lock";
  ASSERT_EQ(morva_release_rdlock(), 1);
  EXPECT_TRUE(eventually([] { return has_route(1); }, 5));
}

TEST_F(LockAgainstMorvad, StoppedReaderHoldsTheServerOnlyForTheStallBound) {
  HangGuard guard(60);
  setenv("MORVA_LOCK_STALL_MS", "400", 1);
  ASSERT_NO_FATAL_FAILURE(start(first_));
  ASSERT_EQ(morva_api_init(), 1);
  Sender sender("stall-sender");
  ASSERT_TRUE(sender.ready());
  ForkedChild reader([](int in, int out) {
    if (morva_acquire_rdlock() != 1) return 1;
    say(out, 'R');
    raise(SIGSTOP);
    hear(in, 10000);
    errno = 0;
    const int released = morva_release_rdlock();
    say(out, released == 0 && errno == ECANCELED ? 'E' : '?');
    return 0;
  });
  ASSERT_EQ(reader.hear_within(5000), 'R');
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(sender.send());
  ASSERT_TRUE(eventually([] { return has_route(1); }, 10));
  const long landed = ms_since(sent);
  RecordProperty("write_landed_ms", static_cast<int>(landed));
  EXPECT_GE(landed, 300);
  EXPECT_LT(landed, 2000);
  kill(reader.pid(), SIGCONT);
  reader.tell('x');
  EXPECT_EQ(reader.hear_within(5000), 'E') << "the stopped reader learns of the eviction";
}


}  // namespace
}  // namespace morva::test
