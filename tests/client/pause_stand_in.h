// The registration's pause, replaced in this test program: usleep of the library resolves to the
// stand-in below, which counts the pauses, hands each to an observer (the in-process server) and
// returns at once, so a wait of thousands of pauses takes no time and plays out the same way on
// every run.  Sleeps of any other length are real.
#pragma once

#include <cstdint>
#include <functional>

namespace morva::test {

// Pauses of the registration's length since the last reset.
uint32_t registration_pauses();
// Registration pauses that came inside an open tsp_before_yield / tsp_after_yield bracket.
uint32_t bracketed_pauses();
// Sleeps of any other length seen by the stand-in since the last reset.
uint32_t other_sleeps();
void reset_pauses(std::function<void(uint32_t)> observer = {});

}  // namespace morva::test
