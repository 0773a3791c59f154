// What one client's flood of refused requests costs the others: a flooder sends full-size modify
// messages (30,401 records each) for routes it does not have, while another client adds one route
// at a time and waits until the server has taken it.  Run side by side with the per-process log
// budget as shipped (10 lines a second) and with it opened wide (100,000), which is what the
// server did before it had one.
//
//   bench_client_flood [--benchmark_filter=...]
//
// Reports the log lines written, the flood messages served, and the other client's add latency
// p50/p99 in milliseconds.  Bounded: 40 flood messages and 300 adds per run, at most 20 s.
#include <benchmark/benchmark.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <morva/records.h>

#include "apply/apply_handler.h"
#include "daemon/server.h"
#include "platform/sys/sysmgr.h"
#include "platform/testing/platform_test.h"
#include "platform/transport/mts.h"
#include "tests/server/request_builder.h"
#include "tests/support/vdc_claim.h"

namespace {

using Clock = std::chrono::steady_clock;
using morva::server::Server;
using morva::server::test::Message;
using morva::server::ServerConfig;

constexpr mts_address kRib{MTS_RIB_NODE, MTS_RIB_SAP};
constexpr uint32_t kFirstBenchVdc = 3000;
constexpr uint32_t kFloodRecords = 30401;
constexpr int kFloodMessages = 40;
constexpr int kAdds = 300;

// True when mts_send returned 0. The token is dropped whatever the result, so callers have nothing
// to clean up.
bool send(uint32_t handle, const Message& m) {
  mts_token token{};
  mts_send_desc desc{};
  desc.words[0] = 1;
  const int result =
      mts_send(handle, &kRib, MTS_OPC_MORVA, m.data(), uint32_t(m.size()), &token, 0, &desc);
  mts_drop(handle, &token);
  return result == 0;
}

// Writes the sender's link at byte 20 of the header, so the client must be registered before its
// batches are built.
Message batch_of(uint16_t minor, uint32_t link, uint32_t count, size_t record) {
  Message m = morva::server::test::batch(minor, count, uint32_t(record));
  m.put<uint32_t>(20, link);
  return m;
}

// Prefixes told apart by their third and fourth bytes.
void number_prefix(uint8_t (&prefix)[MORVA_IPV6_LEN], uint8_t first, uint32_t i) {
  // Only the low 16 bits of i are kept, so prefixes stay distinct up to 65,536. The last flood
  // record, 30400 (0x76C0), gets bytes 0x76 and 0xC0.
  prefix[0] = first;
  prefix[2] = uint8_t(i >> 8);
  prefix[3] = uint8_t(i);
}

// Registration is handled on the server's thread, so this polls for the name about once a
// millisecond, 5000 times at most, and returns 0 if it never appears.
uint32_t client_link(Server& server, const char* name) {
  for (int i = 0; i < 5000; ++i) {
    for (const auto& c : server.registrations()) {
      if (c.name == name) return c.link;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

// Takes a copy, so sorting leaves the caller's samples in order. With 300 samples p50 is v[150];
// the min keeps p = 1 from indexing past the end.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// One whole run against a server of its own, so neither log budget nor request counts carry over
// between the two benchmarks.
void flood(benchmark::State& state, uint32_t lines_per_second) {
  const uint32_t vdc = morva::test::claim_vdc(kFirstBenchVdc, 1000);
  char dir[] = "/tmp/morva-bench-flood-XXXXXX";
  if (vdc == 0 || mkdtemp(dir) == nullptr) {
    state.SkipWithError("no VDC or directory");
    return;
  }
  morva::platform_test::set_system_log(false);
  ServerConfig config;
  config.vdc = vdc;
  config.rundir = std::string(dir) + "/run";
  config.limits.log_lines_per_second = lines_per_second;
  auto server = std::make_unique<Server>(std::make_unique<morva::apply::ApplyHandler>(
      morva::apply::ApplyConfig{}));
  if (!server->start(config)) {
    state.SkipWithError("the server did not start");
    return;
  }
  // run() holds its thread until request_stop(), while this thread plays the adding client.
  std::thread serving([&] { server->run(); });

  uint32_t flooder = MTS_NO_HANDLE, adder = MTS_NO_HANDLE;
  mts_open(&kRib, &flooder);
  mts_open(&kRib, &adder);
  send(flooder, morva::server::test::registration({"flooder"}, 4));
  send(adder, morva::server::test::registration({"adder"}, 4));
  const uint32_t flooder_link = client_link(*server, "flooder");
  const uint32_t adder_link = client_link(*server, "adder");

  // Built once and sent repeatedly, so the flood thread spends no time filling records.
  Message mods = batch_of(MORVA_REQ_MODIFY_ROUTES, flooder_link, kFloodRecords, 32);
  for (uint32_t i = 0; i < kFloodRecords; ++i) {
    morva_route_mod_rec rec{};
    rec.table_id = 0x80000001u;
    // The flood uses first byte 0x20 and the adds 0x2a, so no added route ever matches a modify
    // record.
    number_prefix(rec.prefix, 0x20, i);
    rec.prefix_len = 32;
    rec.field = MORVA_MOD_METRIC;
    // Records of 32 bytes follow a 48-byte header: record 2 starts at 112.
    mods.put(48 + size_t(i) * 32, rec);
  }

  std::vector<double> latency_ms;
  size_t lines = 0;
  for (auto _ : state) {
    morva::platform_test::clear_log_lines();
    std::atomic<bool> flooding{true};
    std::thread flood_thread([&] {
      for (int i = 0; i < kFloodMessages && flooding.load(); ++i) send(flooder, mods);
    });
    // One deadline bounds the whole loop and the wait inside it, so a stalled server cannot hang
    // the run.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < kAdds && Clock::now() < deadline; ++i) {
      Message add = batch_of(MORVA_REQ_ADD_ROUTES, adder_link, 1, MORVA_ROUTE_ADD_REC_SIZE);
      uint8_t prefix[MORVA_IPV6_LEN] = {};
      number_prefix(prefix, 0x2a, uint32_t(i));
      const uint8_t gateway[MORVA_IPV6_LEN] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      morva_route_add_rec rec;
      morva_route_add_direct(&rec, 0x80000001u, prefix, 48, gateway, 2, 1, 0);
      add.put(48, rec);
      // Read before the send, or a fast server could count the add first and the wait would miss
      // it. Modify requests are counted under another family, so the flood does not end the wait.
      const uint64_t before = server->handler().counts(morva::server::Family::route_batch).requests;
      const auto sent = Clock::now();
      send(adder, add);
      while (server->handler().counts(morva::server::Family::route_batch).requests == before &&
             Clock::now() < deadline) {
        // Yields rather than sleeps, so no sleep interval is added to the measured latency.
        std::this_thread::yield();
      }
      latency_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      // Comes after the sample is taken, so the pause spaces the adds without counting as latency.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Ends the flood after the send in progress, so fewer than 40 messages may go out;
    // modify_requests shows how many were served.
    flooding.store(false);
    flood_thread.join();
    lines = morva::platform_test::message_line_count();
  }
  state.counters["log_lines"] = double(lines);
  state.counters["add_p50_ms"] = percentile(latency_ms, 0.50);
  state.counters["add_p99_ms"] = percentile(latency_ms, 0.99);
  state.counters["modify_requests"] =
      double(server->handler().counts(morva::server::Family::modify_routes).requests);

  mts_close(flooder);
  mts_close(adder);
  // Order matters: run() must return and its thread be joined before shutdown() is called.
  server->request_stop();
  serving.join();
  server->shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  // A named semaphore outlives its process, so it is removed by name.
  sem_unlink(morva::test::gate_name(vdc).c_str());
}

void BM_FloodWithLogBudget(benchmark::State& state) {
  flood(state, 10);
}
void BM_FloodWithoutLogBudget(benchmark::State& state) {
  flood(state, 100000);
}

// A single iteration, because the latencies and the modify count accumulate over the server's life
// while the log line count restarts each iteration.
BENCHMARK(BM_FloodWithLogBudget)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloodWithoutLogBudget)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
