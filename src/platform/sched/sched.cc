/*
 * Counts the scheduling hooks process-wide and decides, per thread, when a long walk should give
 * up the processor. Each call of tsp_should_sched_yield adds to the calling thread's slice and
 * answers from its call count, its age or a forced interval. That function does not yield by
 * itself: the caller follows a nonzero answer with tsp_sched_yield, which clears the slice under
 * the default rule.
 */
#include "platform/sched/sched.h"

#include <sched.h>
#include <time.h>

#include <atomic>

#include "platform/testing/platform_test.h"

namespace morva::platform {
namespace {

std::atomic<uint64_t> before_count{0};
std::atomic<uint64_t> after_count{0};
std::atomic<uint64_t> asked_count{0};
std::atomic<uint64_t> yield_count{0};
std::atomic<uint32_t> forced_every{0};

// Reading the clock on every call would cost more than the walk step it guards.
constexpr uint32_t kClockEvery = 32;

struct ThreadSlice {
  uint32_t calls = 0;
  int64_t started_ns = -1;
};
thread_local ThreadSlice slice;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

bool slice_used_up() {
  return now_ns() - slice.started_ns >= TSP_YIELD_SLICE_NS;
}

}  // namespace

sched_counts sched_get_counts() {
  return {before_count.load(), after_count.load(), asked_count.load(), yield_count.load()};
}

void sched_set_yield_every(uint32_t every) {
  forced_every.store(every);
  // Only the calling thread's slice restarts; another thread keeps its count.
  slice = {};
}

void sched_reset() {
  before_count = 0;
  after_count = 0;
  asked_count = 0;
  yield_count = 0;
  forced_every = 0;
  slice = {};
}

}  // namespace morva::platform

extern "C" {

void tsp_before_yield(void) {
  morva::platform::before_count.fetch_add(1);
}
void tsp_after_yield(void) {
  morva::platform::after_count.fetch_add(1);
}

int tsp_should_sched_yield(void) {
  using namespace morva::platform;
  asked_count.fetch_add(1, std::memory_order_relaxed);
  ++slice.calls;
  if (uint32_t every = forced_every.load(std::memory_order_relaxed); every != 0) {
    return slice.calls % every == 0 ? 1 : 0;
  }
  if (slice.started_ns < 0) slice.started_ns = now_ns();  // the first call opens the slice
  if (slice.calls >= TSP_YIELD_EVERY) return 1;
  // The clock is read at calls 32, 64, 96 and so on, so an overrun can go unnoticed for up to 31
  // calls.
  return slice.calls % kClockEvery == 0 && slice_used_up() ? 1 : 0;
}

void tsp_sched_yield(void) {
  using namespace morva::platform;
  yield_count.fetch_add(1, std::memory_order_relaxed);
  morva::platform_test::record_lock_event('Y');
  sched_yield();
  // A forced interval keeps the count running: with every = 3, calls 3, 6 and 9 answer 1.
  if (forced_every.load(std::memory_order_relaxed) == 0) slice = {};
}

}  // extern "C"
