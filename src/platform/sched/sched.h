// Scheduling hooks: bracket blocking waits, and let long walks give up the processor.
#pragma once

#include <cstdint>

extern "C" {

// Bracket a wait that may block, so the scheduler knows the thread may sleep.
void tsp_before_yield(void);
void tsp_after_yield(void);

// Nonzero when a long walk should yield now: after TSP_YIELD_EVERY calls on this thread, or
// once the thread has run TSP_YIELD_SLICE_NS since it last yielded.
#define TSP_YIELD_EVERY 1024
#define TSP_YIELD_SLICE_NS 10000000
int tsp_should_sched_yield(void);
void tsp_sched_yield(void);

}  // extern "C"

namespace morva::platform {

struct sched_counts {
  uint64_t before_yield;
  uint64_t after_yield;
  uint64_t should_yield_asked;
  uint64_t yields;
};
sched_counts sched_get_counts();
// every > 0: should_yield answers nonzero on every `every`-th call and ignores the clock;
// 0 returns to the default rule.
void sched_set_yield_every(uint32_t every);
void sched_reset();

}  // namespace morva::platform
