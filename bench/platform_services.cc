// Cost of the services that sit on hot paths: the load-share hash (once per flow lookup), the
// yield test (once per walk step) and a catalogue message that is dropped (a flood).
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/logging.h"
#include "platform/hash/loadshare_hash.h"
#include "platform/sched/sched.h"
#include "platform/testing/platform_test.h"

namespace {

void BM_LoadShareHash(benchmark::State& state) {
  unsigned char key[PC_FIB_FLOW_KEY_BYTES] = {};
  uint32_t flow = 0;
  for (auto _ : state) {
    ++flow;
    std::memcpy(key + 36, &flow, sizeof flow);
    benchmark::DoNotOptimize(pc_fib_ipv6_loadshare_hash(1, 2, key, 3, 8));
  }
}
BENCHMARK(BM_LoadShareHash);

void BM_ShouldSchedYield(benchmark::State& state) {
  for (auto _ : state) {
    if (tsp_should_sched_yield() != 0) tsp_sched_yield();
  }
}
BENCHMARK(BM_ShouldSchedYield);

void BM_MessageBelowFacilityLevel(benchmark::State& state) {
  morva::platform_test::reset();
  syslog_facility quiet = {"bench", 0, 1, 1, {0, 0}};
  sdwrap_sys_facility = &quiet;
  for (auto _ : state) morva_log_msg(&msg_error_MORVA_SEND_TO_ERROR, "Broken pipe");
  morva::platform_test::reset();
}
BENCHMARK(BM_MessageBelowFacilityLevel);

void BM_MessageDroppedByRateLimiter(benchmark::State& state) {
  morva::platform_test::reset();
  morva::platform_test::set_system_log(false);
  morva::platform_test::freeze_rate_limit_clock(0);
  for (int i = 0; i < 20; ++i) morva_log_msg(&msg_error_MORVA_SEND_TO_ERROR, "Broken pipe");
  for (auto _ : state) morva_log_msg(&msg_error_MORVA_SEND_TO_ERROR, "Broken pipe");
  morva::platform_test::reset();
}
BENCHMARK(BM_MessageDroppedByRateLimiter);

}  // namespace

BENCHMARK_MAIN();
