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

#include "apply/apply_handler.h"
#include "daemon/server.h"
#include "platform/sys/sysmgr.h"
#include "platform/testing/platform_test.h"
#include "platform/transport/mts.h"
#include "tests/support/vdc_claim.h"

namespace {

using Clock = std::chrono::steady_clock;
using morva::server::Server;
using morva::server::ServerConfig;

constexpr mts_address kRib{MTS_RIB_NODE, MTS_RIB_SAP};
constexpr uint32_t kFirstBenchVdc = 3000;
constexpr uint32_t kFloodRecords = 30401;
constexpr int kFloodMessages = 40;
constexpr int kAdds = 300;

std::vector<uint8_t> message(uint16_t minor, size_t length) {
  std::vector<uint8_t> m(length, 0);
  morva_msg_hdr hdr{};
  hdr.major = MORVA_REQ_MAJOR;
  hdr.minor = minor;
  hdr.pid = uint32_t(getpid());
  hdr.epid = ksink_get_epid(getpid());
  std::memcpy(m.data(), &hdr, sizeof hdr);
  return m;
}

template <class T>
void put(std::vector<uint8_t>& m, size_t at, T value) {
  std::memcpy(m.data() + at, &value, sizeof value);
}

bool send(uint32_t handle, const std::vector<uint8_t>& m) {
  mts_token token{};
  mts_send_desc desc{};
  desc.words[0] = 1;
  const int result =
      mts_send(handle, &kRib, MTS_OPC_MORVA, m.data(), uint32_t(m.size()), &token, 0, &desc);
  mts_drop(handle, &token);
  return result == 0;
}

std::vector<uint8_t> registration(const char* name) {
  std::vector<uint8_t> m = message(MORVA_REQ_REGISTER, 100);
  put<uint64_t>(m, 24, ksink_get_epid(getpid()));
  put<uint8_t>(m, 32, 1);
  std::memcpy(m.data() + 40, name, std::strlen(name));
  put<uint32_t>(m, 96, 4);
  return m;
}

std::vector<uint8_t> batch(uint16_t minor, uint32_t link, uint32_t count, size_t record) {
  std::vector<uint8_t> m = message(minor, 48 + count * record);
  put<uint32_t>(m, 20, link);
  put<uint64_t>(m, 32, ksink_get_epid(getpid()));
  put<uint32_t>(m, 40, count);
  return m;
}

uint32_t client_link(Server& server, const char* name) {
  for (int i = 0; i < 5000; ++i) {
    for (const auto& c : server.registrations()) {
      if (c.name == name) return c.link;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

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
  std::thread serving([&] { server->run(); });

  uint32_t flooder = MTS_NO_HANDLE, adder = MTS_NO_HANDLE;
  mts_open(&kRib, &flooder);
  mts_open(&kRib, &adder);
  send(flooder, registration("flooder"));
  send(adder, registration("adder"));
  const uint32_t flooder_link = client_link(*server, "flooder");
  const uint32_t adder_link = client_link(*server, "adder");

  std::vector<uint8_t> mods = batch(MORVA_REQ_MODIFY_ROUTES, flooder_link, kFloodRecords, 32);
  for (uint32_t i = 0; i < kFloodRecords; ++i) {
    morva_route_mod_rec rec{};
    rec.table_id = 0x80000001u;
    rec.prefix[0] = 0x20;
    rec.prefix[2] = uint8_t(i >> 8);
    rec.prefix[3] = uint8_t(i);
    rec.prefix_len = 32;
    rec.field = MORVA_MOD_METRIC;
    std::memcpy(mods.data() + 48 + size_t(i) * 32, &rec, sizeof rec);
  }

  std::vector<double> latency_ms;
  size_t lines = 0;
  for (auto _ : state) {
    morva::platform_test::clear_log_lines();
    std::atomic<bool> flooding{true};
    std::thread flood_thread([&] {
      for (int i = 0; i < kFloodMessages && flooding.load(); ++i) send(flooder, mods);
    });
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < kAdds && Clock::now() < deadline; ++i) {
      std::vector<uint8_t> add = batch(MORVA_REQ_ADD_ROUTES, adder_link, 1, MORVA_ROUTE_ADD_REC_SIZE);
      morva_route_add_rec rec{};
      rec.table_id = 0x80000001u;
      rec.prefix[0] = 0x2a;
      rec.prefix[2] = uint8_t(i >> 8);
      rec.prefix[3] = uint8_t(i);
      rec.prefix_len = 48;
      rec.gateway[0] = 0xfe;
      rec.gateway[1] = 0x80;
      rec.gateway[15] = 1;
      rec.iod = 2;
      rec.distance = 1;
      rec.nh_table_id = MORVA_NH_TABLE_IPV6;
      std::memcpy(add.data() + 48, &rec, sizeof rec);
      const uint64_t before = server->handler().counts(morva::server::Family::route_batch).requests;
      const auto sent = Clock::now();
      send(adder, add);
      while (server->handler().counts(morva::server::Family::route_batch).requests == before &&
             Clock::now() < deadline) {
        std::this_thread::yield();
      }
      latency_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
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
  server->request_stop();
  serving.join();
  server->shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  sem_unlink(morva::test::gate_name(vdc).c_str());
}

void BM_FloodWithLogBudget(benchmark::State& state) {
  flood(state, 10);
}
void BM_FloodWithoutLogBudget(benchmark::State& state) {
  flood(state, 100000);
}

BENCHMARK(BM_FloodWithLogBudget)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloodWithoutLogBudget)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
