// Sending route batches to a running morvad: morva_add_route_buf of 20,000 and 200,000 route
// records (three and 28 messages at the 972920-byte ceiling), beside a plain writev of the same
// framed bytes on a Unix stream socket of its own to the same server, so what the library and
// its transport add to the bare system call shows.
//
//   bench_route_batch_send [--benchmark_filter=...]
//
// The benchmark starts its own morvad (this build's) in a private VDC and runtime directory,
// registers one client through the library and stops the server at the end.  Wall time includes
// waiting for the server to drain its socket, which both variants share; the CPU time of the
// sending thread is the cost of the sending side alone.  Reports records and bytes per second.
#include <benchmark/benchmark.h>
#include <morva/morva.h>
#include <morva/records.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/settings.h"
#include "platform/sys/sysmgr.h"
#include "platform/transport/frame.h"
#include "platform/transport/mts.h"
#include "support/prefix_table.h"
#include "tests/support/vdc_claim.h"

extern char** environ;

#ifndef MORVAD_PATH
#define MORVAD_PATH ""  // a build without the server: the benchmarks report the error
#endif

namespace {

constexpr uint32_t kDefaultTable = 0x80000001u;

// One server for the whole program, started on first use and stopped at exit.
class BenchServer {
 public:
  static BenchServer& get() {
    static BenchServer server;
    return server;
  }

  bool ready() const { return client_ != nullptr; }
  morva_pib* client() const { return client_; }
  const std::string& error() const { return error_; }

  ~BenchServer() {
    if (client_ != nullptr) morva_deregister(kClientName);
    morva_api_close();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!base_.empty()) std::filesystem::remove_all(base_, ignored);
    if (!gate_.empty()) sem_unlink(gate_.c_str());
  }

 private:
  static constexpr const char* kClientName = "bench-batches";

  BenchServer() {
    if (const char* why = start()) error_ = why;
  }

  // Null once the server runs and the client is registered, else what failed.
  const char* start() {
    if (MORVAD_PATH[0] == '\0') return ("this build has no morvad");
    if (!claim_vdc()) return ("no free VDC number");
    char dir[] = "/tmp/morva-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return ("no runtime directory");
    base_ = dir;
    morva::platform::set_vdc_number(vdc_);
    morva::platform::set_runtime_base(base_);
    std::vector<std::string> args = {MORVAD_PATH, "--vdc", std::to_string(vdc_), "--rundir", base_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, MORVAD_PATH, nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return ("cannot start morvad");
    }
    if (!gate_opened()) return ("morvad never opened its gate");
    if (morva_api_init() != 1) return ("morva_api_init failed");
    const mts_address rib{MTS_RIB_NODE, MTS_RIB_SAP};
    uint32_t handle = MTS_NO_HANDLE;
    if (mts_open(&rib, &handle) != 0) return ("cannot connect to morvad");
    morva_reg_info info{};
    info.name = kClientName;
    info.mts_handle = handle;
    client_ = morva_register(&info);
    return client_ == nullptr ? "registration failed" : nullptr;
  }

  // The gate's semaphore, created exclusively and closed, is the claim on a VDC number; the
  // benchmarks claim theirs apart from the tests' ones.
  bool claim_vdc() {
    vdc_ = morva::test::claim_vdc(3000, 900);
    if (vdc_ == 0) return false;
    gate_ = morva::test::gate_name(vdc_);
    return true;
  }

  bool gate_opened() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      sem_t* sem = sem_open(gate_.c_str(), 0);
      int value = 0;
      if (sem != SEM_FAILED) {
        sem_getvalue(sem, &value);
        sem_close(sem);
      }
      if (value >= 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  uint32_t vdc_ = 0;
  std::string base_, gate_, error_;
  pid_t pid_ = -1;
  morva_pib* client_ = nullptr;
};

// One direct path per prefix of an Internet-like table.
const std::vector<morva_route_add_rec>& records(size_t count) {
  static std::vector<morva_route_add_rec> all = [] {
    const auto table = morva::bench::internet_like_table(200000, 11);
    std::vector<morva_route_add_rec> out(table.size());
    uint8_t gateway[16] = {0xFE, 0x80};
    gateway[15] = 1;
    for (size_t i = 0; i < table.size(); ++i) {
      morva_route_add_direct(&out[i], kDefaultTable, table[i].addr.data(), table[i].len, gateway, 7,
                             110, uint32_t(i));
    }
    return out;
  }();
  static std::vector<morva_route_add_rec> small(all.begin(), all.begin() + 20000);
  return count == small.size() ? small : all;
}

void set_counters(benchmark::State& state, size_t count) {
  const size_t messages = (count + MORVA_ADD_ROUTE_CHUNK - 1) / MORVA_ADD_ROUTE_CHUNK;
  const size_t bytes = count * MORVA_ROUTE_ADD_REC_SIZE + messages * MORVA_BATCH_HDR_SIZE;
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(count));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["messages"] = double(messages);
}

void BM_AddRouteBuf(benchmark::State& state) {
  BenchServer& server = BenchServer::get();
  if (!server.ready()) return state.SkipWithError(server.error().c_str());
  const auto& recs = records(size_t(state.range(0)));
  for (auto _ : state) {
    if (morva_add_route_buf(server.client(), recs.data(), uint32_t(recs.size()), 0) != 1) {
      return state.SkipWithError("morva_add_route_buf failed");
    }
    // The library excuses a vanished server; a benchmark must not time refusals.
    if (errno == EPIPE) return state.SkipWithError("morvad went away");
  }
  set_counters(state, recs.size());
}

// The same messages, framed as the transport frames them, written with one writev each on a
// connection of its own.  The batch header is the library's, so the server treats both alike.
void BM_PlainWritev(benchmark::State& state) {
  using morva::platform::transport::Frame;
  BenchServer& server = BenchServer::get();
  if (!server.ready()) return state.SkipWithError(server.error().c_str());
  const auto& recs = records(size_t(state.range(0)));

  const mts_address rib{MTS_RIB_NODE, MTS_RIB_SAP};
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  if (mts_socket_path(&rib, sun.sun_path, sizeof sun.sun_path) != 0) {
    return state.SkipWithError("no socket path");
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
    if (fd >= 0) close(fd);
    return state.SkipWithError("cannot connect");
  }

  morva_batch_hdr batch{};
  batch.hdr.major = MORVA_REQ_MAJOR;
  batch.hdr.minor = MORVA_REQ_ADD_ROUTES;
  batch.hdr.pid = uint32_t(getpid());
  batch.hdr.epid = ksink_get_epid(getpid());
  batch.client = morva_ptr_link(server.client());
  batch.buf_addr = uint32_t(reinterpret_cast<uintptr_t>(recs.data()));
  batch.sender_epid = ksink_get_epid(getpid());

  bool ok = true;
  for (auto _ : state) {
    brix_sys_mclock_get(batch.hdr.stamp);
    const auto* piece = reinterpret_cast<const uint8_t*>(recs.data());
    for (size_t left = recs.size(); left != 0 && ok;) {
      const size_t n = std::min<size_t>(left, MORVA_ADD_ROUTE_CHUNK);
      batch.count = uint32_t(n);
      const size_t records_len = n * MORVA_ROUTE_ADD_REC_SIZE;
      Frame frame{morva::platform::transport::kFrameMagic,
                  MTS_OPC_MORVA,
                  MTS_RIB_NODE,
                  MTS_RIB_SAP,
                  uint32_t(sizeof batch + records_len),
                  0};
      frame.check = morva::platform::transport::frame_check(frame);
      iovec iov[3] = {{&frame, sizeof frame},
                      {&batch, sizeof batch},
                      {const_cast<uint8_t*>(piece), records_len}};
      size_t want = sizeof frame + sizeof batch + records_len;
      // A blocking stream socket writes it all unless a signal cuts in; then finish the rest.
      msghdr mh{};
      mh.msg_iov = iov;
      mh.msg_iovlen = 3;
      while (want != 0) {
        const ssize_t w = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (w < 0) {
          ok = false;
          break;
        }
        want -= size_t(w);
        for (size_t done = size_t(w); done != 0 && mh.msg_iovlen != 0;) {
          const size_t take = std::min(done, mh.msg_iov->iov_len);
          mh.msg_iov->iov_base = static_cast<uint8_t*>(mh.msg_iov->iov_base) + take;
          mh.msg_iov->iov_len -= take;
          done -= take;
          if (mh.msg_iov->iov_len == 0) {
            ++mh.msg_iov;
            --mh.msg_iovlen;
          }
        }
      }
      piece += records_len;
      left -= n;
    }
    if (!ok) break;
  }
  close(fd);
  if (!ok) return state.SkipWithError("writev failed");
  set_counters(state, recs.size());
}

BENCHMARK(BM_AddRouteBuf)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWritev)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
