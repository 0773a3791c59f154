// Cost of the cross-process reader-writer lock on the reader's side: an acquire/release pair by
// one thread and by four at once (they must scale: each reading thread writes only its own slot),
// a nested pair under a held lock, the same pairs with the library's hook (a dynamic reopen of an
// unchanged main segment) and the uncontended write lock.  After the runs it prints the rate of
// four reader threads against one.
#include "platform/lock/rwlock.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/shm/shm.h"
#include "platform/sys/settings.h"
#include "platform/testing/platform_test.h"
#include "support/listing.h"

namespace {

morva_lock_handle lock = nullptr;
morva_shm_handle main_segment = nullptr;  // owner's handle
morva_shm_handle dynamic = nullptr;       // a reader's dynamic attachment of the same segment
uint32_t dyn_ctx = 0;

int reopen_hook(morva_lock_handle, void*) {
  return static_cast<int>(sm_reopen_dynamic(dynamic, dyn_ctx));
}

void set_hook(bool on) {
  tsp_set_acquire_lock_hook(lock, on ? reopen_hook : nullptr, nullptr);
}

// hook: 0 none, 1 the reopen hook, 2 the reopen hook and the test interface's event log.
void BM_ReadPair(benchmark::State& state) {
  if (state.thread_index() == 0) {
    set_hook(state.range(0) != 0);
    morva::platform_test::log_rwlock_events(state.range(0) == 2);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(tsp_lock_acquire_rdlock(lock));
    benchmark::DoNotOptimize(tsp_lock_release_rdlock(lock));
  }
  if (state.thread_index() == 0) morva::platform_test::log_rwlock_events(false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadPair)
    ->ArgName("hook")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

void BM_NestedReadPair(benchmark::State& state) {
  if (state.thread_index() == 0) set_hook(state.range(0) != 0);
  tsp_lock_acquire_rdlock(lock);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tsp_lock_acquire_rdlock(lock));
    benchmark::DoNotOptimize(tsp_lock_release_rdlock(lock));
  }
  tsp_lock_release_rdlock(lock);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NestedReadPair)
    ->ArgName("hook")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

void BM_HaveRdlock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tsp_lock_have_rdlock(lock));
}
BENCHMARK(BM_HaveRdlock);

void BM_ReopenUnchanged(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sm_reopen_dynamic(dynamic, dyn_ctx));
}
BENCHMARK(BM_ReopenUnchanged);

void BM_WritePairUncontended(benchmark::State& state) {
  set_hook(false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tsp_lock_acquire_wrlock(lock));
    benchmark::DoNotOptimize(tsp_lock_release_wrlock(lock));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritePairUncontended);

// Read pairs per second of `threads` threads together, each doing `pairs` pairs.
double pairs_per_second(int threads, long pairs) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      ++ready;
      while (!go.load()) {
      }
      for (long i = 0; i < pairs; ++i) {
        tsp_lock_acquire_rdlock(lock);
        tsp_lock_release_rdlock(lock);
      }
    });
  }
  while (ready.load() < threads) {
  }
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : pool) t.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(pairs) * threads / took.count();
}

struct Rates {
  double one;
  double four;
};

Rates best_rates(long pairs) {
  Rates best{0, 0};
  for (int round = 0; round < 3; ++round) {
    best.one = std::max(best.one, pairs_per_second(1, pairs));
    best.four = std::max(best.four, pairs_per_second(4, pairs));
  }
  return best;
}

// Write pairs per second with four threads reading all the while, and the readers' rate.
Rates write_pairs_under_readers(long writes) {
  // The readers count only while the writes are timed: they start on `go` and end on `stop`.
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      ++ready;
      while (!go.load()) {
      }
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        tsp_lock_acquire_rdlock(lock);
        tsp_lock_release_rdlock(lock);
        ++n;
      }
      reads += n;
    });
  }
  while (ready.load() < 4) {
  }
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (long i = 0; i < writes; ++i) {
    tsp_lock_acquire_wrlock(lock);
    tsp_lock_release_wrlock(lock);
  }
  stop = true;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  for (auto& t : readers) t.join();
  return {static_cast<double>(writes) / took.count(), static_cast<double>(reads) / took.count()};
}

// The lock made anew, with or without the asymmetric fence.
bool remake_lock(bool asymmetric) {
  tsp_lock_remove_owner(lock);
  setenv("MORVA_LOCK_ASYMMETRIC", asymmetric ? "1" : "0", 1);
  lock = tsp_lock_create_owner();
  unsetenv("MORVA_LOCK_ASYMMETRIC");
  return lock != nullptr;
}

// The read fast path published with a plain store (the writer's membarrier orders it) against
// the fenced publication, side by side in one run.
void print_scaling() {
  constexpr long kPairs = 20'000'000;
  constexpr long kWrites = 2000;
  Rates reads[2];
  Rates writes[2];
  for (int asymmetric = 1; asymmetric >= 0; --asymmetric) {
    if (!remake_lock(asymmetric != 0)) return;
    set_hook(true);
    reads[asymmetric] = best_rates(kPairs);
    writes[asymmetric] = write_pairs_under_readers(kWrites);
    std::printf(
        "%s readers, read pairs with the reopen hook: 1 thread %.1f M/s, 4 threads %.1f M/s, "
        "ratio %.2f (goal 3.5); write pairs under 4 readers %.0f k/s, their reads %.1f M/s\n",
        asymmetric ? "membarrier" : "fenced", reads[asymmetric].one / 1e6,
        reads[asymmetric].four / 1e6, reads[asymmetric].four / reads[asymmetric].one,
        writes[asymmetric].one / 1e3, writes[asymmetric].four / 1e6);
  }
  std::printf("membarrier vs fenced: read pairs 1 thread %.2fx, 4 threads %.2fx; writes %.2fx\n",
              reads[1].one / reads[0].one, reads[1].four / reads[0].four,
              writes[1].one / writes[0].one);
}

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/morva-bench-lock-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  morva::platform::set_runtime_base(dir);
  morva::platform::set_vdc_number(static_cast<uint32_t>(900 + getpid() % 50));
  // The test interface's event log is one line every thread writes; the real lock has none.
  morva::platform_test::log_rwlock_events(false);
  lock = tsp_lock_create_owner();
  if (lock == nullptr || MORVA_SM_FAILED(sm_create(MORVA_SHM_MAIN_NAME, 1u << 20, &main_segment)) ||
      MORVA_SM_FAILED(sm_open_dynamic(MORVA_SHM_MAIN_NAME, &dynamic, &dyn_ctx, 0, 1, 17))) {
    std::fprintf(stderr, "cannot set up the lock and the main segment\n");
    return 1;
  }
  const bool listing = morva::bench::listing_only(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (!listing) print_scaling();
  benchmark::Shutdown();
  sm_close(dynamic);
  sm_remove(main_segment);
  tsp_lock_remove_owner(lock);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
