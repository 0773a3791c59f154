// Scheduling hooks: bracket blocking waits, and let long walks give up the processor.
#pragma once

extern "C" {

void tsp_before_yield(void);
void tsp_after_yield(void);

// Nonzero when a long walk should yield now.
int tsp_should_sched_yield(void);
void tsp_sched_yield(void);

}  // extern "C"
