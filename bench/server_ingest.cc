// What the server costs per request before any record is applied: reading each message whole from
// its connection, checking it against the sender's credentials and its type, counting it, and
// (with --trace) writing its trace line.  A client in this process registers, then sends batches of
// route additions in full messages of 7153 records (972856 bytes); each iteration sends 200,000
// records in 28 messages and waits until the server has counted them all.
//
//   bench_server_ingest [--benchmark_filter=...]
//
// Reports records and bytes per second received and checked.
#include <benchmark/benchmark.h>
#include <semaphore.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemon/server.h"
#include "platform/sys/sysmgr.h"
#include "platform/transport/mts.h"
#include "tests/support/vdc_claim.h"

namespace {

using morva::server::Family;
using morva::server::Server;
using morva::server::ServerConfig;
using morva::test::claim_vdc;
using morva::test::gate_name;

constexpr uint32_t kRecordsPerMessage = MORVA_ADD_ROUTE_CHUNK;
constexpr uint32_t kRecordsPerIteration = 200000;
constexpr mts_address kRib{MTS_RIB_NODE, MTS_RIB_SAP};

// Benchmarks claim their VDCs apart from the tests' ones.
constexpr uint32_t kFirstBenchVdc = 3000;

void put_header(std::vector<uint8_t>& m, uint16_t minor) {
  morva_msg_hdr hdr{};
  hdr.major = MORVA_REQ_MAJOR;
  hdr.minor = minor;
  hdr.pid = uint32_t(getpid());
  hdr.epid = ksink_get_epid(getpid());
  std::memcpy(m.data(), &hdr, sizeof hdr);
}

bool send(uint32_t handle, const std::vector<uint8_t>& m) {
  mts_token token{};
  mts_send_desc desc{};
  desc.words[0] = 1;
  int result =
      mts_send(handle, &kRib, MTS_OPC_MORVA, m.data(), uint32_t(m.size()), &token, 0, &desc);
  mts_drop(handle, &token);
  return result == 0;
}

void ingest(benchmark::State& state, bool traced) {
  const uint32_t vdc = claim_vdc(kFirstBenchVdc);
  char dir[] = "/tmp/morva-bench-XXXXXX";
  if (vdc == 0 || mkdtemp(dir) == nullptr) {
    state.SkipWithError("no private VDC or directory");
    return;
  }
  Server server;
  ServerConfig config;
  config.vdc = vdc;
  config.rundir = std::string(dir) + "/run";
  if (traced) config.trace_path = std::string(dir) + "/trace";
  if (!server.start(config)) {
    state.SkipWithError("the server did not start");
    return;
  }
  std::thread serving([&] { server.run(); });

  uint32_t handle = MTS_NO_HANDLE;
  mts_open(&kRib, &handle);
  std::vector<uint8_t> reg(sizeof(morva_register_req) + sizeof(morva_reg_rec), 0);
  put_header(reg, MORVA_REQ_REGISTER);
  const uint64_t epid = ksink_get_epid(getpid());
  std::memcpy(reg.data() + offsetof(morva_register_req, sender_epid), &epid, sizeof epid);
  reg[offsetof(morva_register_req, num_clients)] = 1;
  std::memcpy(reg.data() + sizeof(morva_register_req), "bench", 5);
  send(handle, reg);
  while (server.registrations().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const uint32_t client = server.registrations()[0].link;

  auto batch = [&](uint32_t count) {
    std::vector<uint8_t> m(sizeof(morva_batch_hdr) + size_t(count) * MORVA_ADD_ROUTE_REC_SIZE, 0);
    put_header(m, MORVA_REQ_ADD_ROUTES);
    morva_batch_hdr hdr;
    std::memcpy(&hdr, m.data(), sizeof hdr);
    hdr.client = client;
    hdr.sender_epid = epid;
    hdr.count = count;
    std::memcpy(m.data(), &hdr, sizeof hdr);
    for (size_t i = sizeof hdr; i < m.size(); ++i) m[i] = uint8_t(i * 31);
    return m;
  };
  const std::vector<uint8_t> full = batch(kRecordsPerMessage);
  const std::vector<uint8_t> rest = batch(kRecordsPerIteration % kRecordsPerMessage);

  uint64_t bytes = 0;
  uint64_t target = 0;
  for (auto _ : state) {
    for (uint32_t left = kRecordsPerIteration; left > 0;) {
      const std::vector<uint8_t>& m = left >= kRecordsPerMessage ? full : rest;
      if (!send(handle, m)) {
        state.SkipWithError("send refused");
        break;
      }
      bytes += m.size();
      left -= left >= kRecordsPerMessage ? kRecordsPerMessage : left;
    }
    target += kRecordsPerIteration;
    while (server.handler().counts(Family::route_batch).records < target) std::this_thread::yield();
  }
  state.counters["records/s"] = benchmark::Counter(double(target), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(bytes));

  mts_close(handle);
  server.request_stop();
  serving.join();
  server.shutdown();
  std::filesystem::remove_all(dir);
  sem_unlink(gate_name(vdc).c_str());
}

void BM_IngestAddRoutes(benchmark::State& state) {
  ingest(state, false);
}
void BM_IngestAddRoutesTraced(benchmark::State& state) {
  ingest(state, true);
}

BENCHMARK(BM_IngestAddRoutes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IngestAddRoutesTraced)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
